#include "connectors/integrations/torexitnoderelay/torexitnoderelay.h"

#include <optional>
#include <utility>
#include <vector>

#include "connectors/shared-libs/tsv-utils/delimited.h"
#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"

namespace tavrin::connectors::integrations::torexitnoderelay {

namespace {

using shared_libs::tsv_utils::DelimitedWriter;
using shared_libs::tsv_utils::Record;

// Splits the reply body into lines as it arrives and writes one row per
// line, so the list never sits whole in memory. Its first failure ends the
// transfer and is kept, worded for the run.
class ListSink final : public ui::models::BodySink {
 public:
  // The row's cells in the writer's column order (its header is written),
  // all but the indicator fixed for the whole list.
  ListSink(DelimitedWriter& writer, const Record& row) : writer_(writer) {
    for (const std::string& column : writer.Headers) {
      if (column == "indicator") indicator_ = cells_.size();
      auto it = row.find(column);
      cells_.push_back(it == row.end() ? std::string("-") : shared_libs::tsv_utils::valueOrDash(it->second));
    }
  }

  util::Status Begin() override {
    // The client sends the request once; a second reply cannot arrive, but
    // rows of an earlier one could not be taken back, so it is refused.
    if (begun_) return Keep(util::Error("failed to read exit list: the reply started again"));
    begun_ = true;
    return util::Ok();
  }

  util::Status Write(std::string_view piece) override {
    if (error_) return util::Fail(*error_);
    // The transport stops reading at the limit; a body handed over whole is
    // cut here alike.
    if (piece.size() > kListLimit - read_) piece = piece.substr(0, kListLimit - read_);
    read_ += piece.size();
    while (!piece.empty()) {
      const size_t nl = piece.find('\n');
      const size_t take = nl == std::string_view::npos ? piece.size() : nl + 1;
      if (line_.size() + take > kLineLimit)
        return Keep(util::Errorf("failed to read exit list: a line exceeds %d bytes", kLineLimit));
      line_.append(piece.substr(0, take));
      piece.remove_prefix(take);
      if (nl == std::string_view::npos) break;
      line_.pop_back();
      if (auto st = Row(); !st) return st;
    }
    return util::Ok();
  }

  // The last line, when the list does not end with "\n" (or was cut); a
  // final "\n" adds no empty line.
  util::Status Finish() {
    if (error_) return util::Fail(*error_);
    if (line_.empty()) return util::Ok();
    return Row();
  }

  bool Begun() const { return begun_; }
  const std::optional<util::Error>& Failure() const { return error_; }

 private:
  util::Status Keep(util::Error err) {
    error_ = err;
    return util::Fail(std::move(err));
  }

  util::Status Row() {
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    // Every line is a row, as read: an empty one is the writer's "-".
    cells_[indicator_] = line_.empty() ? std::string("-") : std::move(line_);
    line_.clear();
    if (auto st = writer_.WriteCells(cells_); !st) return Keep(util::Errorf("failed to write record: %w", st.error()));
    return util::Ok();
  }

  DelimitedWriter& writer_;
  std::vector<std::string> cells_;
  size_t indicator_ = 0;
  std::string line_;
  size_t read_ = 0;
  bool begun_ = false;
  std::optional<util::Error> error_;
};

// The list read into the writer, or why not.
util::Status ReadList(const ui::models::Context& ctx, const ui::models::HttpClient& client, const std::string& url,
                      DelimitedWriter& writer, const InputData& order) {
  ListSink sink(writer, Record{
                            {"indicator_type", std::string("Intel::ADDR")},
                            {"meta.source", std::string("TorExitNodeRelay")},
                            {"meta.desc", std::string("Tor Exit Node")},
                            {"meta.url", url},
                            {"meta.do_notice", std::string(order.GenerateNotice ? "T" : "F")},
                        });
  ui::models::Request req;
  req.url = url;
  req.ctx = ctx;
  req.body_sink = &sink;
  req.max_response_body = kListLimit;
  req.once = true;
  auto resp = client.Do(std::move(req));
  if (!resp) {
    if (sink.Failure()) return util::Fail(*sink.Failure());
    util::Error cause = ctx.Err().value_or(resp.error());
    if (sink.Begun()) return util::Fail(util::Errorf("failed to read exit list: %w", cause));
    return util::Fail(util::Errorf("failed to fetch exit list: %w", cause));
  }
  if (resp->status_code != 200)
    return util::Fail(util::Errorf("failed to fetch exit list: status code %d", resp->status_code));
  if (!resp->body_streamed) {
    // A transport that cannot stream gave the body whole.
    if (auto st = sink.Begin(); !st) return st;
    if (auto st = sink.Write(resp->body); !st) return st;
  }
  // A cut list (body_truncated) ends where the limit fell.
  return sink.Finish();
}

}  // namespace

void FetchInput(const ui::models::Context& ctx, const ui::models::HttpClient& client, const std::string& url,
                const InputData& order) {
  auto fail = [&](util::Error err) {
    logctl::Errorf("error in torexitnoderelay connector: %v", err);
    runs::HandOverError(order.Run, std::move(err));
  };
  auto out = runs::CreateOutputFile(order.Run.TmpPath, std::string(kFilePattern),
                                    {"indicator", "indicator_type", "meta.source", "meta.desc", "meta.url",
                                     "meta.do_notice"});
  if (!out) return fail(util::Errorf("unable to create tmp file: %w", out.error()));
  std::optional<util::Error> error;
  try {
    if (auto st = out->Writer->WriteHeader(); !st) {
      error = util::Errorf("unable to write headers: %w", st.error());
    } else if (auto read = ReadList(ctx, client, url, *out->Writer, order); !read) {
      error = read.error();
    } else if (auto sum = out->Writer->Sha256(); !sum) {
      error = util::Errorf("unable to get sha256: %w", sum.error());
    }
  } catch (const std::exception& e) {
    // A fault is one more failure of this run: it still reports once.
    error = util::Error(util::Sprintf("unexpected fault: %s", e.what()));
  }
  if (error) logctl::Errorf("error in torexitnoderelay connector: %v", *error);
  // The digest was taken above (taking it again only reads it back); a
  // failed run's file stays for the operator to look at.
  runs::HandOver(order.Run, *out, std::move(error), {}, {}, runs::FailedFile::Keep);
}

}  // namespace tavrin::connectors::integrations::torexitnoderelay

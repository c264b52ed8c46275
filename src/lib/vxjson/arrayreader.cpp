/*
 * Splits a JSON array into its elements with a small state machine that runs over the bytes and
 * keeps its place between Feed calls. Feed only finds where an element ends; Emit then decodes the
 * collected text with ParseWhole and passes the value on. The first error is stored in failed_ and
 * returned from then on. Finish must follow the last Feed, as nothing else notices a text that
 * stops early.
 */
#include "lib/vxjson/arrayreader.h"

#include <utility>

#include "lib/util/gofmt.h"
#include "lib/vxjson/codec.h"

namespace tavrin::vxjson {

namespace {

bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

util::Status ArrayReader::Fail(std::string message) {
  failed_ = util::Error(util::Sprintf("invalid JSON array at offset %d: %s", offset_, message));
  return util::Fail(*failed_);
}

// The count goes up before the callback runs, so an element the callback refuses is counted too. A
// decoding error names the element from zero: in "[1,tru]" it is element 1.
util::Status ArrayReader::Emit() {
  auto v = ParseWhole(value_);
  value_.clear();
  if (!v) {
    failed_ = util::Errorf("element %d of the array: %w", count_, v.error());
    return util::Fail(*failed_);
  }
  ++count_;
  if (auto st = on_value_(std::move(*v)); !st) {
    failed_ = st.error();
    return st;
  }
  state_ = State::kAfterValue;
  return util::Ok();
}

util::Status ArrayReader::Feed(std::string_view bytes) {
  if (failed_) return util::Fail(*failed_);
  size_t i = 0;
  // Where the element being read starts in this piece; its bytes are copied
  // in runs, not one by one.
  size_t start = 0;
  while (i < bytes.size()) {
    const char c = bytes[i];
    switch (state_) {
      case State::kBeforeArray:
        if (c == '[') {
          state_ = State::kFirstValue;
        } else if (!Space(c)) {
          return Fail("the text is not an array");
        }
        break;
      case State::kFirstValue:
      case State::kNextValue:
        if (Space(c)) break;
        if (c == ']') {
          if (state_ == State::kNextValue) return Fail("a value is missing after ','");
          state_ = State::kDone;
          break;
        }
        if (c == ',') return Fail("a value is missing before ','");
        state_ = State::kInValue;
        start = i;
        // Whatever starts otherwise is taken as a scalar without checking it; ParseWhole refuses
        // text such as "tru" later.
        scalar_ = c != '"' && c != '{' && c != '[';
        in_string_ = c == '"';
        escape_ = false;
        // Both bracket kinds share one counter, so "{]" also ends an element here and is left for
        // ParseWhole to refuse.
        depth_ = (c == '{' || c == '[') ? 1 : 0;
        break;
      case State::kInValue:
        if (scalar_) {
          // A scalar has no closing byte of its own, so it ends at the byte after it.
          if (Space(c) || c == ',' || c == ']') {
            value_.append(bytes.substr(start, i - start));
            if (auto st = Emit(); !st) return st;
            continue;  // the byte ends the value and is read again after it
          }
          break;
        }
        // Brackets inside a string must not change the depth, and an escaped quote must not end
        // it. The flags are members because a piece may stop right after a backslash.
        if (in_string_) {
          if (escape_) {
            escape_ = false;
          } else if (c == '\\') {
            escape_ = true;
          } else if (c == '"') {
            in_string_ = false;
          }
        } else if (c == '"') {
          in_string_ = true;
        } else if (c == '{' || c == '[') {
          ++depth_;
        } else if (c == '}' || c == ']') {
          --depth_;
        }
        if (!in_string_ && depth_ == 0) {
          value_.append(bytes.substr(start, i + 1 - start));
          if (auto st = Emit(); !st) return st;
        }
        break;
      case State::kAfterValue:
        if (c == ',') {
          state_ = State::kNextValue;
        } else if (c == ']') {
          state_ = State::kDone;
        } else if (!Space(c)) {
          return Fail("expected ',' or ']' after an element");
        }
        break;
      case State::kDone:
        if (!Space(c)) return Fail("data after the end of the array");
        break;
    }
    ++i;
    ++offset_;
  }
  // For an element begun in an earlier piece start is still 0, so the whole piece is added.
  if (state_ == State::kInValue) value_.append(bytes.substr(start));
  return util::Ok();
}

util::Status ArrayReader::Finish() {
  if (failed_) return util::Fail(*failed_);
  if (state_ != State::kDone) return Fail("unexpected end of JSON input");
  return util::Ok();
}

}  // namespace tavrin::vxjson

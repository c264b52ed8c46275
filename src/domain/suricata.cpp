#include "domain/suricata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstring>

#include "domain/configfilter.h"
#include "domain/crypt.h"
#include "domain/defaultmeta.h"
#include "lib/fileapi/fileapi.h"
#include "lib/logctl/logger.h"
#include "lib/metadata/parammeta.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "lib/vxjson/codec.h"
#include "lib/vxjson/redact.h"

namespace tavrin::domain {
namespace {

using updater::suricata::ResourceType;

// The last element of a "/"-separated path, trailing "/" ignored; "" gives
// "." and a path of only slashes "/".
std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // The loop above stops at one character, so a path of only slashes arrives here as "/".
  if (path == "/") return "/";
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Empty elements are skipped before the separator is added. An empty first element therefore
// yields a relative path instead of one that starts at the root.
std::string JoinClean(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (auto p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  return util::CleanPath(joined);
}

}  // namespace

std::string FileURL(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || std::strchr("/-._~!$&'()*+,;=:@", c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high four bits come first, then the low four: a space, 0x20, gives "2" and "0".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

namespace {

// A name that stays one element inside a directory.
bool IsPlainFileName(std::string_view name) {
  // A NUL is refused because open() takes a C string and would cut the path short there.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Compares whole elements: with dir "/var/m", "/var/m/x" is inside, while "/var/mx" and "/var/m/"
// are not. Only dir is cleaned here, so path must already be clean or a ".." in it would go
// unnoticed.
bool Inside(std::string_view dir, std::string_view path) {
  std::string d = util::CleanPath(dir);
  // The root already ends in the separator, so the general test below would look for the slash one
  // position too far.
  if (d == "/") return path.size() > 1 && path[0] == '/';
  return path.size() > d.size() + 1 && path.starts_with(d) && path[d.size()] == '/';
}

// Writes the content to the file that the URL names, creating its directory first. An empty URL
// has no scheme and is refused, which is what happens when Mirror is called on a record whose URL
// was never set.
util::Status MirrorTo(const std::string& url, fileapi::Reader& content) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return util::Fail(util::Errorf("parsing URL %q: %w", url, util::Error(parsed.error().message())));
  std::string scheme(parsed->scheme());
  if (scheme != "file") return util::Fail(util::Sprintf("cannot mirror file with scheme %q", scheme));
  // path() returns the percent-decoded path, so the check below sees ".." or slashes that were
  // written as escapes.
  std::string path = parsed->path();
  // The mirror writes only below the directories that validation joined the
  // names to: no relative paths and no ".." elements.
  if (path.empty() || path[0] != '/' || util::CleanPath(path) != path)
    return util::Fail(util::Sprintf("cannot mirror file to %q: not a clean absolute path", path));
  std::string dir = path.substr(0, path.rfind('/'));
  // For a file directly below the root, such as "/x", the part before the last slash is empty.
  if (dir.empty()) dir = "/";
  if (auto st = fileapi::Default()->MkdirAll(dir, 0700); !st)
    return util::Fail(util::Errorf("mkdir %q: %w", dir, st.error()));
  // Existing content is truncated and replaced. O_NOFOLLOW makes the open fail if the last element
  // is a symbolic link; it does not cover links among the parent directories.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return util::Fail(util::Errorf("creating file %q: %w", path, util::ErrnoError("open " + path)));
  struct FdWriter : fileapi::Writer {
    int fd;
    util::Result<size_t> Write(std::string_view data) override {
      size_t done = 0;
      // write() may take fewer bytes than it was given, so the loop goes on from where the last
      // call stopped. An interrupted call is simply repeated.
      while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(util::ErrnoError("write"));
        done += static_cast<size_t>(n);
      }
      return done;
    }
  } w;
  w.fd = fd;
  auto copied = fileapi::Copy(w, content);
  if (!copied) {
    ::close(fd);
    return util::Fail(util::Errorf("writing file %q: %w", path, copied.error()));
  }
  // Some file systems report a failed write only on close, so the result counts as part of the
  // write.
  if (::close(fd) != 0) return util::Fail(util::Errorf("closing file %q: %w", path, util::ErrnoError("close")));
  return util::Ok();
}

bool IsModifierName(std::string_view name) {
  auto t = UpdaterResourceType(name);
  return t && *t == ResourceType::Modifier;
}

// An in-memory file handed out in place of a read stream.
class MemoryFile : public fileapi::FsFile {
 public:
  MemoryFile(std::string name, std::string data) : name_(std::move(name)), reader_(data), size_(data.size()) {}
  util::Result<size_t> Read(std::span<char> buf) override { return reader_.Read(buf); }
  util::Status Close() override { return util::Ok(); }
  // Reports the size of the text held in memory, which can be larger than the file on disk once
  // prefixes have been added.
  util::Result<fileapi::FileStat> Stat() override {
    fileapi::FileStat st;
    st.FileName = name_;
    st.FileSize = static_cast<int64_t>(size_);
    st.FileMode = 0400;
    return st;
  }

 private:
  std::string name_;
  fileapi::StringReader reader_;
  size_t size_;
};

}  // namespace

// ---- records ------------------------------------------------------------------------------

std::string ResourceInUseError::Error() const {
  return util::Sprintf("unable to remove %s: resource in use", ResourceName);
}

util::Error NewResourceInUseError(std::string resource_name, std::string resource_id) {
  ResourceInUseError e{std::move(resource_name), std::move(resource_id)};
  // The text has to be built before the call below moves e into the payload.
  std::string text = e.Error();
  return util::Error::WithPayload(std::move(text), std::move(e));
}

// Goes through the JSON encoding, so the keys of the object are the JSON names of the fields.
// PatchSuricataConfig relies on this to merge field by field.
util::Result<JSONObject> SuricataConfig::Unmarshal() const {
  auto text = vxjson::Encode(*this);
  if (!text) return util::Fail(util::Errorf("unable to unmarshal suricata config: %w", text.error()));
  JSONObject out = JSONObject::New();
  if (auto st = vxjson::Decode(*text, out); !st)
    return util::Fail(util::Errorf("decoding suricata config: %w", st.error()));
  return out;
}

util::Result<std::string> SuricataConfig::Marshal() const {
  vxjson::EncodeOptions opts;
  opts.trailing_newline = false;
  return vxjson::Encode(*this, opts);
}

// Lays patch over base and returns both the merged struct and its JSON text. The text is encoded
// from the merged object, not from the struct decoded out of it. A side that cannot be turned into
// an object counts as empty.
util::Result<std::pair<SuricataConfig, std::string>> PatchSuricataConfig(const SuricataConfig& base,
                                                                         const SuricataConfig& patch) {
  JSONObject merged = base.Unmarshal().value_or(JSONObject::New());
  // A null in patch means "not set" and keeps the base value; an explicit false is not null and
  // does override.
  for (const auto& [key, v] : patch.Unmarshal().value_or(JSONObject::New()))
    if (!v.IsNull()) merged.Set(key, v);
  vxjson::EncodeOptions opts;
  opts.trailing_newline = false;
  auto text = vxjson::Encode(JSONValue(merged), opts);
  if (!text) return util::Fail(util::Errorf("failed to marshal suricata config merge: %w", text.error()));
  SuricataConfig out;
  if (auto st = vxjson::Decode(*text, out); !st)
    return util::Fail(util::Errorf("unable to merge suricata config: %w", st.error()));
  return std::pair{out, std::move(*text)};
}

std::map<std::string, std::optional<int64_t>> SuricataPolicy::GetFileIDs() const {
  return {{"suricata-classification-file-id", ClassificationFileID},
          {"suricata-yaml-file-id", ConfigFileID},
          {"suricata-reference-file-id", ReferenceFileID},
          {"suricata-file-id", RulesFileID},
          {"suricata-threshold-file-id", ThresholdFileID}};
}

util::Result<JSONObject> SuricataPolicy::UnmarshalSettings() const {
  JSONObject out = JSONObject::New();
  if (Settings.empty()) return out;
  if (auto st = vxjson::Decode(Settings.text, out); !st)
    return util::Fail(util::Errorf("decoding settings: %w", st.error()));
  // Callers iterate over the result and read it as an object, so an absent one is replaced by an
  // empty one.
  if (out.IsAbsent()) out = JSONObject::New();
  return out;
}

// Copies settings first and file ids second, so a setting stored under a file-id key is
// overwritten by the policy's own field.
util::Status SuricataPolicy::Merge(JSONObject& configuration) const {
  if (!Settings.empty()) {
    auto settings = UnmarshalSettings();
    if (!settings) return util::Fail(util::Errorf("unmarshaling settings: %w", settings.error()));
    const auto& md = SuricataPolicyMetadata();
    // Only keys known to the policy metadata are taken over. Without metadata no setting is
    // copied, but the file ids below still are.
    for (const auto& [key, v] : *settings)
      if (md && md->Find(key)) configuration.Set(key, v);
  }
  // Ids are written as decimal text, and an unset one as "" so that the key is present either way:
  // a RulesFileID of 12 gives "suricata-file-id" the value "12".
  for (const auto& [key, id] : GetFileIDs()) configuration.Set(key, id ? std::to_string(*id) : std::string());
  return util::Ok();
}

// Also normalizes: empty settings become "{}", and on success the stored text is replaced by the
// settings that the metadata filter accepted. Keys the filter does not accept are dropped without
// an error.
util::Status SuricataPolicy::Validate(const metadata::ConfigMetadata* md) {
  if (Settings.empty()) Settings.text = "{}";
  if (Name.empty()) return util::Fail("blank suricata policy name");
  if (!md) return util::Fail("nil suricata policy metadata");
  auto settings = UnmarshalSettings();
  if (!settings) return std::unexpected(settings.error());
  FilterResult r = filterConfig(nullptr, &*settings, *md, nullptr, true, false);
  vxjson::EncodeOptions opts;
  opts.trailing_newline = false;
  auto text = vxjson::Encode(JSONValue(r.accepted), opts);
  if (!text) return std::unexpected(text.error());
  Settings.text = std::move(*text);
  return util::Ok();
}

// Stored settings win over defaults, one top-level key at a time; a nested object is replaced as a
// whole. Unlike PatchSuricataConfig, a stored null also replaces the default.
util::Status SuricataPolicy::ApplyDefaultSettings(const JSONObject& defaults) {
  // Works on a copy so that the caller's defaults, which may serve several policies, are not
  // changed.
  JSONObject merged = defaults.IsAbsent() ? JSONObject::New() : defaults.Copy();
  if (!Settings.empty()) {
    JSONObject stored = JSONObject::New();
    if (auto st = vxjson::Decode(Settings.text, stored); !st)
      return util::Fail(util::Errorf("unmarshaling existing settings: %w", st.error()));
    if (!stored.IsAbsent())
      for (const auto& [key, v] : stored) merged.Set(key, v);
  }
  vxjson::EncodeOptions opts;
  opts.trailing_newline = false;
  auto text = vxjson::Encode(JSONValue(merged), opts);
  if (!text) return util::Fail(util::Errorf("marshaling settings: %w", text.error()));
  Settings.text = std::move(*text);
  return util::Ok();
}

util::Status SuricataPolicy::UnmarshalConfig(std::string_view text) { return vxjson::Decode(text, Config); }

util::Status SuricataPolicy::ApplyDefaultConfig() {
  // The stored configuration is the patch here, so values it sets explicitly are kept and the two
  // false defaults only fill what it leaves unset.
  auto patched = PatchSuricataConfig({.EnableFlowbits = false, .DeleteDisabledRules = false}, Config);
  if (!patched) return std::unexpected(patched.error());
  Config = patched->first;
  return util::Ok();
}

// ---- sources and modifier files -------------------------------------------------------------

std::optional<ResourceType> UpdaterResourceType(std::string_view name) {
  // Modifier file names and source types share one table, so a hit alone is not enough: callers
  // also compare the resulting type. The lookup is case-sensitive, and std::less<> lets it take a
  // string_view without building a string.
  static const std::map<std::string, ResourceType, std::less<>> kTable = {
      {"enable.conf", ResourceType::Modifier}, {"disable.conf", ResourceType::Modifier},
      {"modify.conf", ResourceType::Modifier}, {"file", ResourceType::Source},
      {"url", ResourceType::Source},           {"crwd", ResourceType::Source},
      {"et-pro", ResourceType::Source},        {"et-pro-cloud", ResourceType::Source}};
  auto it = kTable.find(name);
  if (it == kTable.end()) return std::nullopt;
  return it->second;
}

util::Status SuricataModifierFile::Validate(std::string_view mirror_dir) {
  if (!IsModifierName(Name)) return util::Fail(util::Sprintf("unsupported modifier file %q", Name));
  if (!Enabled) return util::Ok();
  if (!FileID || *FileID == 0) return util::Fail(util::Sprintf("invalid file ID for modifier file %q", Name));
  URL = FileURL(ModifierFileMirrorPath(mirror_dir, *FileID));
  return util::Ok();
}

util::Status SuricataModifierFile::Mirror(fileapi::Reader* content) const {
  if (!content) return util::Ok();
  return MirrorTo(URL, *content);
}

util::Status SuricataSource::Validate(std::string_view mirror_dir, std::string_view hash, std::string_view file_name) {
  Name = BaseName(Name);
  std::string kind = util::ToLower(util::TrimSpace(EntityType));
  auto t = UpdaterResourceType(kind);
  if (!t || *t != ResourceType::Source) return util::Fail(util::Sprintf("unsupported source type %q", EntityType));
  if (EntityType == kSourceURL || EntityType == kSourceCrowdStrike || EntityType == kSourceETPro ||
      EntityType == kSourceETProCloud) {
    // These types do not read a stored file, so a leftover id is cleared rather than kept with the
    // record.
    FileID.reset();
    return util::Ok();
  }
  if (EntityType != kSourceFile) return util::Ok();
  if (!FileID || *FileID <= 0) return util::Fail(util::Sprintf("invalid file ID for source file %q", Name));
  auto path = SourceMirrorPath(mirror_dir, hash, file_name, Name);
  if (!path) return util::Fail(path.error());
  URL = FileURL(*path);
  return util::Ok();
}

std::string ModifierFileMirrorPath(std::string_view dir, int64_t file_id) {
  return JoinClean({dir, std::to_string(file_id)});
}

util::Result<std::string> SourceMirrorPath(std::string_view dir, std::string_view hash, std::string_view file_name,
                                           std::string_view source_name) {
  // The stored file's name comes from whoever uploaded it: it must stay one
  // element inside the mirror directory.
  if (!IsPlainFileName(file_name) || !IsPlainFileName(hash))
    return util::Fail(util::Sprintf("invalid file name for source file %q", source_name));
  // The hash forms a directory of its own, so files that share a name but differ in hash do not
  // overwrite each other.
  std::string path = JoinClean({dir, hash, file_name});
  // The elements were checked one by one above; this checks the joined and cleaned result as well.
  if (!Inside(dir, path)) return util::Fail(util::Sprintf("invalid file name for source file %q", source_name));
  return path;
}

// Does nothing for a disabled source, for a type other than a stored file, or without content; in
// those cases the URL is not looked at.
util::Status SuricataSource::Mirror(fileapi::Reader* content) const {
  if (!Enabled || EntityType != kSourceFile || !content) return util::Ok();
  return MirrorTo(URL, *content);
}

// Sealing, opening and redacting all ask this one function, so a header name added here is covered
// by all three. Case is ignored.
bool IsSecretSourceHeader(std::string_view name) {
  return util::EqualFold(name, "clientSecret") || util::EqualFold(name, "Authorization");
}

// Encrypts the secret header values in place and puts stored values back where the caller sent the
// redaction marker. On an error, values handled earlier in the loop stay changed, so the source
// should not be used further.
util::Status SuricataSource::SealSecretHeaders(const StringCrypter& crypter, const SuricataSource* stored) {
  for (auto& [name, values] : Headers) {
    if (!IsSecretSourceHeader(name)) continue;
    const std::vector<std::string>* before = nullptr;
    if (stored)
      for (const auto& [n, v] : stored->Headers)
        if (n == name) before = &v;
    for (size_t i = 0; i < values.size(); ++i) {
      std::string& v = values[i];
      if (v == vxjson::kRedacted) {
        // Markers are matched by position: the second value of a header stands for the second
        // stored value. With one stored value, a marker at index 1 is an error, since otherwise
        // the marker itself would be encrypted as the secret.
        if (!before || i >= before->size())
          return util::Fail(util::Sprintf("header %q of source %q holds no stored value to keep", name, Name));
        // The stored value is taken over as it is and does not pass through the crypter.
        v = (*before)[i];
        continue;
      }
      // A value with the stored prefix counts as already sealed, so it is not encrypted a second
      // time.
      if (v.starts_with(kStoredSecretPrefix)) continue;
      auto sealed = crypter.EncryptString(v);
      if (!sealed) return util::Fail(util::Errorf("encrypting header %q of source %q: %w", name, Name, sealed.error()));
      v = std::move(*sealed);
    }
  }
  return util::Ok();
}

util::Status SuricataSource::OpenSecretHeaders(const StringCrypter& crypter) {
  for (auto& [name, values] : Headers) {
    if (!IsSecretSourceHeader(name)) continue;
    for (auto& v : values) {
      // Values without the prefix are taken as plain text and left alone, so opening a source that
      // is already open changes nothing.
      if (!v.starts_with(kStoredSecretPrefix)) continue;
      auto plain = crypter.DecryptString(v);
      if (!plain) return util::Fail(util::Errorf("decrypting header %q of source %q: %w", name, Name, plain.error()));
      v = std::move(*plain);
    }
  }
  return util::Ok();
}

// Works on a copy and keeps the number and order of the values. SealSecretHeaders needs both to
// map each marker back to its stored value.
SuricataSource SuricataSource::Redacted() const {
  SuricataSource out = *this;
  for (auto& [name, values] : out.Headers)
    if (IsSecretSourceHeader(name))
      for (auto& v : values) v = std::string(vxjson::kRedacted);
  return out;
}

// Null and disabled records are left out, and one with an unreadable URL is logged and skipped, so
// the result can be shorter than the input and positions do not correspond.
std::vector<updater::suricata::Resource> ToSuricataResources(
    const std::vector<const SuricataResourceRecord*>& records) {
  std::vector<updater::suricata::Resource> out;
  for (const SuricataResourceRecord* r : records) {
    if (!r || !r->IsEnabled()) continue;
    updater::suricata::Resource res;
    std::string url = r->ResourceURL();
    // An empty URL is no error: the resource is still added, with its URL left at the default.
    if (!url.empty()) {
      auto parsed = updater::suricata::URL::Parse(url);
      if (!parsed) {
        logctl::Errorf("Failed to parse file url: %v. file skipped", parsed.error());
        continue;
      }
      res.URL = std::move(*parsed);
    }
    res.ID = std::to_string(r->ResourceID());
    auto t = UpdaterResourceType(r->ResourceName());
    // A name missing from the table gets the type value 0 rather than being dropped.
    res.Type = t ? *t : static_cast<ResourceType>(0);
    if (const HeaderMap* h = r->GetHeaders()) res.Headers = *h;
    out.push_back(std::move(res));
  }
  return out;
}

// ---- single modifiers -----------------------------------------------------------------------

util::Status SuricataModifier::Validate() {
  if (!Modifier) return util::Fail("nil Modifier");
  return Modifier->Validate();
}

// Keeps String() line-based: a newline inside a key, value or action would break out of its line
// in the rendered text. Only the comment may hold newlines and tabs, because String() puts "# "
// before each of its lines.
util::Status SuricataModifier::ValidateText() const {
  const auto control = [](std::string_view text, std::string_view allowed) {
    for (unsigned char c : text)
      if ((c < 0x20 || c == 0x7f) && allowed.find(static_cast<char>(c)) == std::string_view::npos) return true;
    return false;
  };
  if (Modifier) {
    const auto part = [&](std::string_view what, std::string_view key, std::string_view value) -> util::Status {
      if (control(key, "") || control(value, ""))
        return util::Fail(util::Sprintf("%s key or value of modifier holds a control character", what));
      return util::Ok();
    };
    if (Modifier->Match)
      if (auto st = part("match", Modifier->Match->Key, Modifier->Match->Value); !st) return st;
    if (Modifier->Change)
      if (auto st = part("change", Modifier->Change->Key, Modifier->Change->Value); !st) return st;
    if (control(Modifier->Action, "")) return util::Fail("modifier action holds a control character");
  }
  if (control(Comment, "\n\t")) return util::Fail("modifier comment holds a control character");
  return util::Ok();
}

std::string SuricataModifier::String() const {
  std::string out;
  if (!Comment.empty()) {
    size_t start = 0;
    // Each line of the comment gets its own "# ", including an empty last one: "a\nb" gives "# a"
    // and "# b", and "a\n" gives "# a" and a bare "# ".
    for (;;) {
      auto nl = Comment.find('\n', start);
      out += "# " + Comment.substr(start, nl == std::string::npos ? std::string::npos : nl - start) + "\n";
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  }
  if (Modifier) {
    updater::suricata::Modifier m = *Modifier;
    out += m.String();
  }
  return out;
}

std::string String(const std::vector<SuricataModifier>& modifiers) {
  std::string out;
  for (size_t i = 0; i < modifiers.size(); ++i) out += (i ? "\n" : "") + modifiers[i].String();
  return out;
}

// Takes ownership of the stream. For other file names the same stream comes back unread and open;
// for the three modifier files it is read to the end, closed and replaced by an in-memory copy. In
// "disable.conf" the line "  2019401" becomes "- 2019401", while "# note" stays as it is.
util::Result<std::unique_ptr<fileapi::FsFile>> AugmentSuricataModifierFileContent(
    std::string_view path, std::unique_ptr<fileapi::FsFile> content) {
  const std::string base = BaseName(path);
  char prefix = 0;
  if (util::EqualFold(base, "disable.conf"))
    prefix = '-';
  else if (util::EqualFold(base, "enable.conf"))
    prefix = '+';
  else if (util::EqualFold(base, "modify.conf"))
    prefix = '~';
  if (!prefix) return content;
  auto all = fileapi::ReadAll(*content);
  // Closing comes before the read result is checked, so the stream is closed on a failed read too.
  // A failed close is only logged, since the content has already been read.
  if (auto st = content->Close(); !st) logctl::Warnf("closing modifier file %q: %v", path, st.error());
  if (!all) return std::unexpected(all.error());
  std::string out;
  // Each prefix adds two bytes, so an extra eighth is enough once lines average 16 bytes; shorter
  // lines only cost a reallocation.
  out.reserve(all->size() + all->size() / 8);
  std::string_view rest = *all;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    // The newline stays part of the line, so line endings are carried over and a last line without
    // one does not gain one.
    std::string_view line = nl == std::string_view::npos ? rest : rest.substr(0, nl + 1);
    rest.remove_prefix(line.size());
    size_t lead = line.find_first_not_of(" \t");
    // Leading blanks are dropped from every line, prefixed or not. A last line of only blanks and
    // no newline disappears.
    line.remove_prefix(lead == std::string_view::npos ? line.size() : lead);
    unsigned char first = line.empty() ? 0 : static_cast<unsigned char>(line[0]);
    // Only lines that start with an ASCII letter or digit get the prefix, so comments, empty lines
    // and lines that already start with "+", "-" or "~" pass through. The 0x80 test keeps the
    // result independent of the locale.
    if (first < 0x80 && std::isalnum(first)) {
      out += prefix;
      out += ' ';
    }
    out += line;
  }
  return std::unique_ptr<fileapi::FsFile>(new MemoryFile(base, std::move(out)));
}

}  // namespace tavrin::domain

// Test support for file sources and collections: a fresh store with
// helpers that add sources (with stored files), collections and links
// through the store's own operations, and read what a collection delivers
// as text.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "domain/errors.h"
#include "lib/vxjson/codec.h"
#include "sensordb/testsupport/testsupport.h"

namespace tavrin::sensordb::testsupport {

// Tests write through the store and read back ids and plain strings that they can compare. A
// source goes from a spec to a domain record, with its content stored first so that the record can
// carry the file's id. A link then ties source ids to a collection id, and the delivered entries
// become text by reading each stored file. Connectors and tenants are handled with SQL on the
// tables. A failed read is recorded as a test failure and a fallback value returned, so the test
// runs on.
class FileContentStoreTest : public FreshStoreTest {
 protected:
  struct SourceSpec {
    std::string alias;
    std::string name;
    std::string type = "input";
    // Set but empty still stores a file of no bytes; only an unset value leaves the source without
    // one.
    std::optional<std::string> bytes;  // the stored file's content; none: no file
    bool enabled = true;
    std::string tenant;
    std::string metadata;  // JSON text; empty: none
    std::optional<int64_t> connector;
  };

  domain::FileSource MakeSource(const SourceSpec& spec) {
    domain::FileSource s;
    s.Alias = spec.alias;
    s.Name = spec.name;
    s.Type = spec.type;
    s.Enabled = spec.enabled;
    s.TenantID = spec.tenant;
    s.CreatedBy = s.UpdatedBy = "creator";
    s.ConnectorID = spec.connector;
    // This writes to the store, so a source that is made but not added still leaves its file
    // there, under the source's own type, name and tenant.
    if (spec.bytes) s.FileID = AddFile(spec.type, spec.name, *spec.bytes, spec.tenant).ID;
    if (!spec.metadata.empty()) {
      auto v = vxjson::ParseWhole(spec.metadata);
      EXPECT_TRUE(v) << spec.metadata;
      if (v) s.Metadata = *v;
    }
    return s;
  }
  int64_t Source(const SourceSpec& spec) {
    domain::FileSource s = MakeSource(spec);
    auto st = db_->AddFileSource(s);
    EXPECT_TRUE(st) << spec.alias << ": " << st.error().Message();
    return s.ID;
  }
  int64_t Collection(const std::string& name, const std::string& type, const std::string& tenant = "") {
    domain::FileCollection c;
    c.Name = name;
    c.Type = type;
    c.TenantID = tenant;
    c.CreatedBy = "creator";
    auto st = db_->AddFileCollection(c);
    EXPECT_TRUE(st) << name << ": " << st.error().Message();
    return c.ID;
  }
  void Link(int64_t collection, const domain::IDList& sources, const std::string& user = "linker") {
    // The assertion leaves only this helper; the calling test goes on after a failure.
    auto st = db_->AssociateFileCollectionToFileSources(collection, user, sources);
    ASSERT_TRUE(st) << st.error().Message();
  }
  domain::FileSource Stored(int64_t source) {
    auto s = db_->GetFileSource(source);
    EXPECT_TRUE(s) << s.error().Message();
    return s.value_or(domain::FileSource{});
  }
  domain::FileCollection StoredCollection(int64_t collection) {
    auto c = db_->GetFileCollection(collection);
    EXPECT_TRUE(c) << c.error().Message();
    return c.value_or(domain::FileCollection{});
  }
  std::string Bytes(int64_t file) {
    auto b = db_->ReadFileContent(file);
    EXPECT_TRUE(b) << b.error().Message();
    return b.value_or("<unreadable>");
  }
  // Each entry as "name=content" ("name=-" without a file), in the
  // collection's order.
  std::vector<std::string> Delivered(int64_t collection) {
    auto entries = db_->GetFileCollectionDataByCollectionID(collection);
    EXPECT_TRUE(entries) << entries.error().Message();
    std::vector<std::string> out;
    // Entry a with content x and entry b without a file give "a=x" and "b=-". If the entries
    // cannot be read, the list is empty.
    for (const auto& e : entries.value_or(std::vector<domain::FileCollectionData>{}))
      out.push_back(e.Name + "=" + (e.FileID ? Bytes(*e.FileID) : "-"));
    return out;
  }
  // The collection's metadata as compact JSON ("" for none).
  std::string Metadata(int64_t collection) {
    const domain::FileCollection c = StoredCollection(collection);
    if (c.Metadata.IsNull()) return "";
    // Trailing newlines are cut so that a test can compare with the bare JSON text.
    std::string text = vxjson::MustEncode(c.Metadata);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  std::string Tenant(std::string_view type, int64_t id) {
    auto t = Texts(*db_, "SELECT TenantID FROM ResourceTenant WHERE ResourceType = ? AND ResourceID = ?",
                   {std::string(type), std::to_string(id)});
    return t.empty() ? "<none>" : t.front();
  }
  int64_t Connector(const std::string& name, const std::string& tenant) {
    Exec("INSERT INTO Connectors (AppConnectorID, Name, CreatedBy, UpdatedBy) VALUES ('kind', ?, 'u', 'u')", {name});
    // The id is found by name, so each connector of a test needs its own name.
    const int64_t id = Count("SELECT ID FROM Connectors WHERE Name = ?", {name});
    Exec("INSERT INTO ResourceTenant (ResourceType, ResourceID, TenantID) VALUES ('connector', ?, ?)",
         {std::to_string(id), tenant});
    return id;
  }
};

}  // namespace tavrin::sensordb::testsupport

/*
 * Drives the SAML login provider over real HTTP against a web server in the same process and
 * checks its pages, sessions and stored users. A case writes an INI file, builds the provider on
 * the app, initialises it, posts a response to "/saml/acs" and reads the hidden inputs of the page
 * that comes back. Routes have to be registered before the first request, and set-up reads the INI
 * file when it is initialised, not when the provider is built. Two separate clocks are in play:
 * one for assertions and metadata retries, one for the session cache. Later fixtures reuse the
 * same base with a Node identity provider and with a headless browser.
 */
#include "security/providers/samlprovider/samlprovider.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "ctx/ctx.h"
#include "lib/timeapi/testsupport/fakeclock.h"
#include "lib/util/base64.h"
#include "lib/util/text.h"
#include "lib/util/timefmt.h"
#include "lib/vxsync/pool.h"
#include "lib/vxsync/timedmap.h"
#include "security/audit/logger.h"
#include "security/audit/middleware.h"
#include "security/datastore/userdb/testsupport/storetest.h"
#include "security/providers/samlprovider/documents.h"
#include "security/providers/samlprovider/page.h"
#include "security/providers/samlprovider/testresponses.h"
#include "security/session/session.h"
#include "serversettings/serversettings.h"
#include "testing/archives.h"
#include "testing/httpserver.h"
#include "testing/logcapture.h"
#include "web/client.h"
#include "web/router.h"
#include "web/server.h"

namespace tavrin::security::providers::samlprovider {
namespace {

using namespace std::chrono_literals;
using datastore::userdb::Backend;
using testresponses::ResponseParts;
namespace userdb = datastore::userdb;

// One HTTP answer, copied out of the client's result so that a case can keep it while it sends the
// next request.
struct Reply {
  // Stays 0 when the fetch itself failed, so a later check against an HTTP status fails too
  // instead of passing on a default.
  int status = 0;
  webctx::Headers headers;
  std::string body;
};

// A missing header reads as an empty string, which is what the rejection cases use to see that no
// cookie was set.
std::string Header(const Reply& r, std::string_view name) { return std::string(r.headers.Get(name).value_or("")); }

// The value of the hidden input `id` of a page ("" when absent), with the
// entities the page writes turned back.
std::optional<std::string> Input(const std::string& page, const std::string& id) {
  // The match needs the id directly followed by one space and the value attribute, so a page that
  // writes its attributes in another order reads as having no such input.
  const std::string key = "id=\"" + id + "\" value=\"";
  const auto at = page.find(key);
  // A missing input gives nullopt and an input with an empty value gives an empty string. Cases
  // depend on the difference: the theme modal input is expected to be there and empty, the error
  // input to be missing after a good login.
  if (at == std::string::npos) return std::nullopt;
  const auto start = at + key.size();
  // The first double quote ends the value. A quote inside the value is expected as &#34; and so
  // does not cut it short.
  std::string v = page.substr(start, page.find('"', start) - start);
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '&') {
      out += v[i];
      continue;
    }
    // Takes the whole entity and leaves i on its semicolon, which the loop then steps over. For
    // "a&amp;b" the ampersand is at 1 and the semicolon at 5, so five characters are taken and
    // reading goes on at "b".
    const auto semi = v.find(';', i);
    const std::string ent = v.substr(i, semi - i + 1);
    // An entity other than the four listed becomes an apostrophe, so a page that starts to write a
    // further entity needs an entry here.
    out += ent == "&amp;" ? "&" : ent == "&lt;" ? "<" : ent == "&gt;" ? ">" : ent == "&#34;" ? "\"" : "'";
    i = semi;
  }
  return out;
}

// The certificate of the given key store goes into the metadata, so a response signed with that
// store's key can be checked against it. The service elements are pasted in as they are, which
// lets a case choose the bindings the identity provider offers.
std::string MetadataFor(const MemoryX509KeyStore& keys, std::string_view services) {
  return std::string(R"(<md:EntityDescriptor xmlns:md="urn:oasis:names:tc:SAML:2.0:metadata" entityID="urn:test:idp">
  <md:IDPSSODescriptor protocolSupportEnumeration="urn:oasis:names:tc:SAML:2.0:protocol">
    <md:KeyDescriptor use="signing"><ds:KeyInfo xmlns:ds="http://www.w3.org/2000/09/xmldsig#"><ds:X509Data>
      <ds:X509Certificate>)") +
         util::Base64Encode(keys.CertificateDER()) +
         R"(</ds:X509Certificate></ds:X509Data></ds:KeyInfo></md:KeyDescriptor>
    <md:NameIDFormat>urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress</md:NameIDFormat>
    )" + std::string(services) +
         R"(
  </md:IDPSSODescriptor>
</md:EntityDescriptor>)";
}

// The binding that set-up needs: the login route redirects the browser to this location with the
// request in the query.
constexpr std::string_view kRedirectService =
    R"(<md:SingleSignOnService Binding="urn:oasis:names:tc:SAML:2.0:bindings:HTTP-Redirect" Location="https://idp.example/sso"/>)";
// Metadata with this service alone makes set-up fail with a fixed message. Cases use that failure
// as a marker that tells whether this metadata was the one read.
constexpr std::string_view kPostService =
    R"(<md:SingleSignOnService Binding="urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST" Location="https://idp.example/sso"/>)";

// The provider on a web server with the request context and audit
// middleware, over the user store, with a clock the test moves.
class ProviderTest : public userdb::StoreTest {
 protected:
  // Prepares what every case shares: audit log, identity provider key, both clocks, session cache,
  // user repository and a listening server. The provider itself is left to Build, because the
  // cases differ in their INI file and options.
  void SetUp() override {
    StoreTest::SetUp();
    // A skip or a fatal failure in the base class returns from the base method only, so it has to
    // be asked for here before going on without a store.
    if (IsSkipped() || HasFatalFailure()) return;
    audit::Config ac;
    ac.DirectoryPath = (dir_ / "audit").string();
    // The audit logger is shared by the whole process, so each case installs its own and TearDown
    // takes it out again.
    audit::SetSharedAuditLogger(audit::Logger::NewLogger(ac).value());
    Store();
    const auto idp_dir = dir_ / "idp";
    std::filesystem::create_directories(idp_dir);
    for (const char* name : {"key.pem", "cert.pem"}) std::filesystem::copy_file(IdPKeyPair() / name, idp_dir / name);
    auto idp = NewX509KeyStore(idp_dir.string());
    ASSERT_TRUE(idp.store);
    // The result has a store and an error side by side, and having the one does not rule out the
    // other, so both are checked.
    ASSERT_FALSE(idp.error) << idp.error->Message();
    idp_ = *idp.store;
    // The fake clock starts at the real time cut to whole seconds. The validity times in Parts and
    // the retry times of the metadata test are all reckoned from it.
    start_ = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    clock_ = std::make_shared<timeapi::testsupport::FakeClock>(start_);
    session::CacheOptions co;
    co.settings = settings_.get();
    co.trim_task = false;
    // The cache takes its time from mapNow_ and not from clock_. Moving mapNow_ ages sessions and
    // leaves assertions valid; moving clock_ does the reverse.
    co.now = [this] { return mapNow_.load(); };
    cache_ = session::Cache::newCache(12h, 12h, nullptr, co).value();
    users_ = std::make_shared<userdb::UserRepository>(repo_);
    // The pool has to run before Fresh, since the server it creates works on this pool, as do the
    // client requests made later.
    io_.Start();
    Fresh();
  }
  // The directory of the identity provider's key pair, made once for the
  // program by NewX509KeyStore as a case's own directory would get it: making an RSA
  // key takes about a fifth of a second, and every case starts with a copy of
  // the same files.
  static std::filesystem::path IdPKeyPair() {
    static const testing::TempDir dir;
    // The initialiser runs on the first call, while the check below runs on each call, so a key
    // pair that could not be made is reported in every case that needs it and not just in the
    // first.
    static const bool made = NewX509KeyStore((dir / "idp").string()).store.has_value();
    EXPECT_TRUE(made) << "the identity provider's key pair was not made";
    return dir / "idp";
  }

  // A new web server and framework instance (the route table freezes at the
  // first request); the provider is built again on them.
  void Fresh() {
    // Taken down in order of use: the server goes before the provider and the app, because its
    // handler comes from the app and may still be answering a request. A case that calls Fresh has
    // to build the provider again, as auth_ is empty afterwards.
    if (server_) server_->Shutdown(5s);
    server_.reset();
    auth_.reset();
    app_ = std::make_unique<web::App>();
    server_ = std::make_unique<web::Server>(io_, app_->AsHandler());
    // Port 0 lets the system choose a free port, and base_ is then made from the port it chose.
    // Each call can change base_, so destinations and audiences have to be built after Fresh and
    // not before.
    auto l = server_->ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().Message();
    base_ = "http://127.0.0.1:" + std::to_string(l->Port());
  }
  void TearDown() override {
    // A case that stops at a failed assertion can leave the set-up thread waiting on the fake
    // clock. It is asked to stop and joined first, while the provider, the server and the pool it
    // uses still exist.
    if (init_.joinable()) {
      init_.request_stop();
      init_.join();
    }
    // The server is shut down before its pool stops, so that requests under way still have threads
    // to finish on. It is null when SetUp returned early.
    if (server_) server_->Shutdown(5s);
    io_.Stop();
    io_.Join();
    if (auto l = audit::SharedAuditLogger()) l->Stop(false);
    audit::SetSharedAuditLogger(nullptr);
  }

  void WriteINI(const std::string& text) { dir_.Write("saml.ini", text); }
  // An INI file with the IdP's metadata in a file and the given extra lines
  // of the identity-provider section.
  void StandardINI(std::string_view sp_lines = "", std::string_view idp_lines = "",
                   std::string_view roles = "global_admin = admins\nglobal_viewer = viewers\n") {
    // Both files are written anew on each call, so a case can change the settings and start a
    // fresh provider on them. In the roles section the left side is the role and the right side
    // the group that grants it. The extra lines may end with or without a newline, because one is
    // added before the next section.
    dir_.Write("idp.xml", MetadataFor(*idp_, kRedirectService));
    WriteINI("saml.enable = true\n[saml_service_provider]\n" + std::string(sp_lines) +
             "\n[saml_identity_provider]\nsaml.idp1.name = Test IdP\nsaml.idp1.metadata_path = " +
             (dir_ / "idp.xml").string() + "\n" + std::string(idp_lines) + "\n[tavrin_roles_to_idp_groups]\n" +
             std::string(roles));
  }

  // Builds the provider and registers its routes (before any request).
  void Build(bool skip_roles = false, bool configured_base = true) {
    // Only constructs the provider and registers routes. The INI file is not read yet, which lets
    // a case write it afterwards or rewrite it between two calls of Init.
    samlprovider::Options o;
    o.samlConfigPath = (dir_ / "saml.ini").string();
    o.SamlDirectoryPath = (dir_ / "sp").string();
    o.skipRoleRestriction = skip_roles;
    // With an empty address the provider has nothing to compare a response's destination and
    // audience with until a request has come in.
    o.configuredBaseURL = configured_base ? base_ : "";
    // The provider judges validity by the same clock that Parts uses to write the times, so a
    // limit of one second in either direction gives the same result on each run.
    o.clock = clock_;
    auth_ = std::make_unique<Authenticator>(o);
    app_->Use(ctx::Middleware(cache_.get()));
    app_->Use(audit::Middleware());
    auth_->RegisterRoutes(*app_);
  }
  // Runs on the calling thread and returns when set-up has finished or failed. If the metadata URL
  // does not answer, it waits on the fake clock, so a case that expects retries must call
  // Initialize on a thread of its own. The callback reads base_ when it is called and so follows a
  // new port.
  util::Status Init() {
    return auth_->Initialize(users_, [this](const webctx::Context&) { return base_; });
  }
  void Ready(bool skip_roles = false) {
    Build(skip_roles);
    auto st = Init();
    // A failed assertion leaves only this helper. The calling case goes on, and its next request
    // then shows the consequences.
    ASSERT_TRUE(st) << st.error().Message();
  }

  Reply Do(std::string method, std::string path, std::string body = {}, webctx::Headers h = {}) {
    // Redirects are handed back and not followed, which is why login cases can check for 302 and
    // take the Location header apart.
    auto r = web::Fetch(io_, method, base_ + path, {}, body, h);
    EXPECT_TRUE(r) << r.error().Message();
    Reply out;
    if (!r) return out;
    out.status = r->status;
    out.headers = r->headers;
    out.body = r->body;
    return out;
  }
  Reply PostResponse(const std::string& xml_text) {
    // Base64 text can hold "+", "/" and "=". Without the query escape a form parser would read "+"
    // as a space and the response would no longer decode.
    return Do("POST", "/saml/acs", "SAMLResponse=" + util::QueryEscape(util::Base64Encode(xml_text)) + "&RelayState=x",
              {{"Content-Type", "application/x-www-form-urlencoded"}});
  }

  // A response to the provider, signed by the IdP, valid now.
  ResponseParts Parts() {
    // The defaults describe a login that succeeds: alice in the group admins, valid from a minute
    // ago for five more minutes, with a session limit of two hours. A rejection case changes one
    // thing in it, so its error has one cause.
    ResponseParts p;
    p.destination = p.recipient = base_ + "/saml/acs";
    p.audience = base_;
    // Empty means that the response answers no request of ours. The provider accepts such a
    // response, so most cases can post one without visiting the login route first.
    p.in_response_to = "";
    p.not_before = util::FormatRFC3339(clock_->Now() - 1min);
    p.not_on_or_after = util::FormatRFC3339(clock_->Now() + 5min);
    p.session_not_on_or_after = util::FormatRFC3339(clock_->Now() + 2h);
    p.name_id = "alice@example.com";
    p.groups = "<saml:AttributeValue>admins</saml:AttributeValue>";
    return p;
  }
  std::string Signed(const ResponseParts& p, std::string extra_attributes = "") {
    // Each call counts up and gives the assertion a new ID, "_a1", then "_a2" and so on. The
    // provider refuses an assertion it has seen, so two logins need two calls, while a replay test
    // keeps the text of one call.
    std::string a = testresponses::AssertionXML(p, "_a" + std::to_string(++assertions_));
    // The additions go in before signing, so the signature covers them. If the assertion has no
    // attribute statement, insert throws out_of_range, since the position found is then npos.
    if (!extra_attributes.empty()) a.insert(a.find("</saml:AttributeStatement>"), extra_attributes);
    return testresponses::ResponseXML(p, testresponses::Sign(a, "_a" + std::to_string(assertions_), *idp_));
  }
  static std::string Attribute(const std::string& name, const std::string& value) {
    // Name and value go into the XML unescaped, so they must not hold markup characters.
    return "<saml:Attribute Name=\"" + name + "\"><saml:AttributeValue>" + value +
           "</saml:AttributeValue></saml:Attribute>";
  }

  // A stored server setting's value, as the public settings give it.
  std::optional<std::string> StoredSetting(const std::string& key) {
    // The row is counted in the table first, so a setting that is not stored gives nullopt and
    // cannot be mixed up with one stored as an empty text.
    if (Count("SELECT COUNT(*) FROM server_settings WHERE key = '" + key + "'") <= 0) return std::nullopt;
    return Store().GetPublicServerSettings().AsString(key);
  }

  // The key that signs responses. Its certificate is the one MetadataFor puts into the metadata,
  // so both have to come from this same store.
  std::optional<MemoryX509KeyStore> idp_;
  util::TimePoint start_;
  std::shared_ptr<timeapi::testsupport::FakeClock> clock_;
  // Atomic because the cache asks for the time while requests are served on pool threads, and the
  // test thread moves it.
  std::atomic<vxsync::MapTime> mapNow_{vxsync::MapClock::now()};
  std::shared_ptr<session::Cache> cache_;
  std::shared_ptr<userdb::UserRepository> users_;
  // Serves the web server and the client requests alike. Declared before the app, the server and
  // the provider, so it is destroyed after them.
  vxsync::IoPool io_{2, "saml-test"};
  std::unique_ptr<web::App> app_;
  std::unique_ptr<web::Server> server_;
  std::string base_;
  std::unique_ptr<Authenticator> auth_;
  // Declared after the provider it works on, so it is destroyed first, and the destructor of a
  // jthread requests a stop and joins.
  std::jthread init_;
  // Number of assertions signed so far in this case; the source of their IDs.
  int assertions_ = 0;
};

// Each case runs once, on SQLite. Another back end would be one more entry in Values.
INSTANTIATE_TEST_SUITE_P(SQLite, ProviderTest, ::testing::Values(Backend::SQLite), userdb::BackendName);

TEST_P(ProviderTest, WithoutTheINIFileOnlyTheScriptAnswersAndStoredSettingsAreGone) {
  // A setting left by an earlier set-up. Initialising without SAML has to remove it, or the public
  // settings would go on offering an identity provider that cannot be used.
  auto rec = serversettings::NewPropertySet();
  rec.SamlIdp1Name.SetValue("stale");
  ASSERT_TRUE(Store().UpdateServerSettings(nullptr, rec));
  ASSERT_TRUE(StoredSetting("saml.idp1.name"));
  // No INI file was written in this case. Its absence counts as SAML being off and not as an
  // error, so set-up succeeds.
  Ready();
  // The script is served even with SAML off, while the three routes below answer 404.
  auto js = Do("GET", "/saml/acs.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(Header(js, "Content-Type"), "text/javascript");
  EXPECT_NE(js.body.find("vantrel-auth-token"), std::string::npos);
  for (auto [method, path] : {std::pair{"GET", "/saml/login"}, {"GET", "/saml/metadata"}, {"POST", "/saml/acs"}})
    EXPECT_EQ(Do(method, path).status, 404) << path;
  EXPECT_FALSE(StoredSetting("saml.idp1.name"));
  EXPECT_FALSE(auth_->MetadataReady());
}

TEST_P(ProviderTest, SetUpFailuresNameTheirCause) {
  // Each entry gives the INI text, the metadata file's content and the beginning of the expected
  // error. The metadata cases also spell the switch as true, yes, on and 1, and each gets past the
  // switch to the metadata, so all four count as enabled.
  struct Case {
    std::string name, ini, metadata, error;
  } cases[] = {
      {"no saml.enable", "[saml_identity_provider]\nsaml.idp1.name = x\n", "",
       "failed to parse INI key 'saml.enable': key not found"},
      {"unreadable saml.enable", "saml.enable = maybe\n", "", "failed to parse INI key 'saml.enable': invalid boolean"},
      {"post-only IdP", "saml.enable = true\n[saml_identity_provider]\nsaml.idp1.metadata_path = @MD@\n",
       MetadataFor(*idp_, kPostService), "SAML invalid config: missing HTTP-Redirect Binding in SingleSignOnService"},
      {"no metadata", "saml.enable = yes\n[saml_identity_provider]\nsaml.idp1.metadata_path = @DIR@/none.xml\n", "",
       "unable to read IdP metadata from `saml.idp1.metadata_url` or `saml.idp1.metadata_path`; length of response is "
       "0"},
      {"unparsable metadata", "saml.enable = on\n[saml_identity_provider]\nsaml.idp1.metadata_path = @MD@\n",
       "<md:Entity", "failed to unmarshal IdP metadata: XML syntax error"},
      {"empty certificate", "saml.enable = 1\n[saml_identity_provider]\nsaml.idp1.metadata_path = @MD@\n",
       R"(<md:EntityDescriptor xmlns:md="urn:oasis:names:tc:SAML:2.0:metadata" entityID="x"><md:IDPSSODescriptor>
         <md:KeyDescriptor><ds:KeyInfo xmlns:ds="http://www.w3.org/2000/09/xmldsig#"><ds:X509Data><ds:X509Certificate/>
         </ds:X509Data></ds:KeyInfo></md:KeyDescriptor></md:IDPSSODescriptor></md:EntityDescriptor>)",
       "metadata X509Certificates[0] is empty"},
      {"plain http metadata URL",
       "saml.enable = true\n[saml_identity_provider]\nsaml.idp1.metadata_url = http://127.0.0.1:1/metadata\n", "",
       "the IdP metadata URL http://127.0.0.1:1/metadata is not https"},
  };
  // One provider goes through all the cases. It reads the INI file again at each Init, and a
  // failed set-up must neither keep it from trying again nor leave the login ready.
  Build();
  for (const auto& c : cases) {
    std::string ini = c.ini;
    const std::string md = dir_.Write("md.xml", c.metadata).string();
    // Puts real paths in place of the markers, one occurrence each, because the directory is not
    // known when the table is written. Without the file "none.xml" the metadata has length 0,
    // which is what that case's message reports.
    for (auto [from, to] : {std::pair<std::string, std::string>{"@MD@", md}, {"@DIR@", dir_.path().string()}})
      if (auto at = ini.find(from); at != std::string::npos) ini.replace(at, from.size(), to);
    WriteINI(ini);
    auto st = Init();
    ASSERT_FALSE(st) << c.name;
    // Compares the beginning only, since a message may go on with details, as the one for the XML
    // syntax error does.
    EXPECT_TRUE(st.error().Message().starts_with(c.error)) << c.name << ": " << st.error().Message();
    EXPECT_FALSE(auth_->LoginReady()) << c.name;
  }
}

TEST_P(ProviderTest, DisabledSAMLStaysOff) {
  // The text after "#" has to be dropped before the value is read; left in, it would not be a
  // valid boolean and set-up would fail instead of staying off.
  WriteINI("saml.enable = false  # off for now\n");
  Ready();
  EXPECT_EQ(Do("GET", "/saml/metadata").status, 404);
  EXPECT_EQ(Do("GET", "/saml/login").status, 404);
}

TEST_P(ProviderTest, ReadySetUpPublishesTheIdPAndServesMetadataAndLogin) {
  // The text after ";" is a comment too: the entity ID expected further down is "urn:tavrin:sp"
  // without it.
  StandardINI("saml.sp.entity_id = urn:tavrin:sp ; our name\n",
              "saml.idp1.authn_requests_signed = true\nsaml.idp1.use_xml_exc_c14n = true\n");
  Ready();
  // Set-up copies these values from the metadata and the INI file into the stored settings, and
  // they have to be public, as checked next.
  EXPECT_EQ(StoredSetting("saml.idp1.sso_url"), "https://idp.example/sso");
  EXPECT_EQ(StoredSetting("saml.idp1.name"), "Test IdP");
  EXPECT_EQ(StoredSetting("saml.idp1.name_id_format"), "urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress");
  auto pub = Store().GetPublicServerSettings();
  EXPECT_TRUE(pub.Contains("saml.idp1.sso_url")) << vxjson::MustEncode(pub);
  EXPECT_TRUE(pub.Contains("saml.idp1.name"));
  EXPECT_TRUE(pub.Contains("saml.idp1.name_id_format"));

  auto md = Do("GET", "/saml/metadata");
  ASSERT_EQ(md.status, 200);
  auto parsed = xml::Parse(md.body);
  ASSERT_TRUE(parsed) << md.body;
  // The configured entity ID names the provider, while the address for responses still comes from
  // the base URL.
  EXPECT_EQ(xml::Attr(parsed->Root(), "entityID"), "urn:tavrin:sp");
  EXPECT_NE(md.body.find("Location=\"" + base_ + "/saml/acs\""), std::string::npos) << md.body;
  EXPECT_NE(md.body.find("KeyDescriptor use=\"signing\""), std::string::npos);

  auto login = Do("GET", "/saml/login");
  ASSERT_EQ(login.status, 302);
  const std::string location = Header(login, "Location");
  ASSERT_TRUE(location.starts_with("https://idp.example/sso?SAMLRequest=")) << location;
  // With signed requests turned on, the redirect carries the algorithm and the signature as query
  // parameters beside the request.
  EXPECT_NE(location.find("&SigAlg="), std::string::npos);
  EXPECT_NE(location.find("&Signature="), std::string::npos);
  const auto q = util::ParseQuery(location.substr(location.find('?') + 1));
  ASSERT_TRUE(q);
  // Undoes the redirect encoding in reverse: the query is already unescaped by ParseQuery, then
  // comes Base64, then raw deflate without a zlib header.
  const std::string request = testing::InflateRaw(*util::Base64Decode(q->at("SAMLRequest").front()));
  EXPECT_NE(request.find("PrefixList=\"ds\""), std::string::npos) << request;
  EXPECT_NE(request.find("Comparison=\"exact\""), std::string::npos) << request;
  EXPECT_NE(request.find("AssertionConsumerServiceURL=\"" + base_ + "/saml/acs\""), std::string::npos);
  EXPECT_NE(request.find(">urn:tavrin:sp</saml:Issuer>"), std::string::npos) << request;
}

TEST_P(ProviderTest, AnECKeyGivesMetadataWithoutCertificate) {
  TAVRIN_REQUIRE_PROGRAM("openssl");
  StandardINI();
  // Makes a complete pair first, then overwrites the key alone. Both files are therefore in place
  // when the provider opens the directory, and it finds an EC key instead of making a new pair.
  ASSERT_TRUE(NewX509KeyStore((dir_ / "sp").string()).store);
  ASSERT_EQ(testing::RunShell("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out '" +
                              (dir_ / "sp" / "key.pem").string() + "' 2>&1")
                .exit_code,
            0);
  Ready();
  auto md = Do("GET", "/saml/metadata");
  ASSERT_EQ(md.status, 200);
  // The metadata is still served, but without any key element.
  EXPECT_EQ(md.body.find("KeyDescriptor"), std::string::npos) << md.body;
  // Request signing needs the key: the login fails without a pair.
  EXPECT_EQ(Do("GET", "/saml/login").status, 302);
}

TEST_P(ProviderTest, AMetadataURLIsRetriedUntilItAnswersAndAnEmptyBodyFallsBackToTheFile) {
  // Atomic because the metadata server's handler reads it while the test thread changes it.
  std::atomic<int> status{404};
  std::atomic<bool> empty{false};
  const std::string metadata = MetadataFor(*idp_, kRedirectService);
  testing::HttpServer idp_server([&](const testing::HttpRequest&) {
    testing::HttpResponse r;
    r.status = status.load();
    if (r.status == 200 && !empty) r.body = metadata;
    return r;
  });
  // The file names a POST-only IdP: reading it would fail set-up.
  dir_.Write("idp.xml", MetadataFor(*idp_, kPostService));
  // The URL is quoted because it contains ";", which would otherwise begin a comment and cut it
  // off. The request target checked below shows that the whole URL was used.
  WriteINI("saml.enable = true\n[saml_identity_provider]\nsaml.idp1.metadata_url = \"" + idp_server.url() +
           "/metadata;v=1\"  # quoted\nsaml.idp1.metadata_url_allow_http = true\nsaml.idp1.metadata_path = " +
           (dir_ / "idp.xml").string() + "\n");
  Build();
  std::optional<util::Status> result;
  // Initialize stays in its retry loop until the URL answers, so it runs on its own thread while
  // this one moves the clock and sends requests.
  init_ = std::jthread([&](std::stop_token stop) {
    result = auth_->Initialize(
        users_, [this](const webctx::Context&) { return base_; }, stop);
  });
  // Returns once the provider sleeps until five minutes after the start. By then the first fetch
  // has been made, so the request count can be checked without a race.
  ASSERT_TRUE(clock_->WaitForSleeper(start_ + 5min));
  EXPECT_EQ(idp_server.requests().size(), 1u);
  EXPECT_EQ(idp_server.requests().front().target, "/metadata;v=1");
  // Waiting: the metadata route answers, the login routes not yet.
  EXPECT_EQ(Do("GET", "/saml/metadata").status, 200);
  EXPECT_EQ(Do("GET", "/saml/login").status, 404);
  // The count checked next relies on the second fetch being over when Advance returns. The fetches
  // fall at 0, 5 and 10 minutes, three in all.
  ASSERT_TRUE(clock_->Advance(5min));
  EXPECT_EQ(idp_server.requests().size(), 2u);
  // Changed before the clock moves, so that the third fetch is the first to see a good answer.
  status = 200;
  clock_->Set(start_ + 10min);
  // The join also makes it safe to read the result, which the other thread writes without a lock.
  init_.join();
  ASSERT_TRUE(result && *result) << (result ? result->error().Message() : "no result");
  EXPECT_EQ(idp_server.requests().size(), 3u);
  EXPECT_EQ(Do("GET", "/saml/login").status, 302);
}

TEST_P(ProviderTest, AnEmptyMetadataAnswerFallsBackToTheFile) {
  testing::HttpServer idp_server([](const testing::HttpRequest&) { return testing::HttpResponse{}; });
  // The file offers the POST binding alone, so the error about the missing redirect binding proves
  // that the file was read after the empty answer.
  dir_.Write("idp.xml", MetadataFor(*idp_, kPostService));
  WriteINI("saml.enable = true\n[saml_identity_provider]\nsaml.idp1.metadata_url = " + idp_server.url() +
           "/metadata\nsaml.idp1.metadata_url_allow_http = true\nsaml.idp1.metadata_path = " +
           (dir_ / "idp.xml").string() + "\n");
  Build();
  auto st = Init();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "SAML invalid config: missing HTTP-Redirect Binding in SingleSignOnService");
}

TEST_P(ProviderTest, ALoginCreatesTheUserOpensASessionAndRendersThePage) {
  StandardINI();
  Ready();
  auto r = PostResponse(Signed(Parts()));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(Header(r, "Content-Type").starts_with("text/html")) << Header(r, "Content-Type");
  // The session token is handed out twice, in the page for the script and in the cookie, and both
  // have to name the session found in the cache.
  const auto token = Input(r.body, "vantrel-auth-token");
  ASSERT_TRUE(token) << r.body;
  EXPECT_NE(Header(r, "Set-Cookie").find(*token), std::string::npos);
  auto s = cache_->Lookup(*token);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Username, "alice@example.com");
  EXPECT_EQ(s->Authenticator, "SAML");
  EXPECT_TRUE(s->PrerequisitesPassed());
  auto user = Store().FindUserByUsernameAuthenticator("alice@example.com", "SAML");
  ASSERT_TRUE(user) << user.error().Message();
  ASSERT_TRUE(user->Roles);
  // Exactly one role: the group admins is mapped to global_admin and nothing is added to it.
  ASSERT_EQ(user->Roles->size(), 1u);
  EXPECT_EQ(user->Roles->front().Name, "global_admin");
  EXPECT_EQ(Input(r.body, "vantrel-user"), "alice@example.com");
  EXPECT_EQ(Input(r.body, "vantrel-user-id"), user->ID);
  EXPECT_EQ(Input(r.body, "vantrel-is-admin"), "true");
  EXPECT_EQ(Input(r.body, "vantrel-is-editor"), "false");
  EXPECT_EQ(Input(r.body, "vantrel-user-menu"), "false");
  // The input is present with an empty value; the browser test shows the script putting a value
  // into local storage under this name.
  EXPECT_EQ(Input(r.body, "vantrel-user-theme-modal"), "");
  const auto roles = Input(r.body, "vantrel-roles");
  ASSERT_TRUE(roles);
  EXPECT_NE(roles->find("\"name\":\"global_admin\""), std::string::npos) << *roles;
  EXPECT_TRUE(roles->starts_with("[") && roles->ends_with("]")) << *roles;
  const auto permissions = Input(r.body, "vantrel-permissions");
  ASSERT_TRUE(permissions);
  EXPECT_TRUE(permissions->starts_with("[") && permissions->ends_with("]")) << *permissions;
  EXPECT_FALSE(Input(r.body, "vantrel-saml-error"));

  // The next login with other groups replaces the role.
  auto p = Parts();
  p.groups = "<saml:AttributeValue>viewers</saml:AttributeValue>";
  // Signed gives this response a new assertion ID, so it counts as a new login and not as a
  // replay.
  r = PostResponse(Signed(p));
  ASSERT_EQ(r.status, 200) << r.body;
  user = Store().FindUserByUsernameAuthenticator("alice@example.com", "SAML");
  ASSERT_TRUE(user && user->Roles);
  ASSERT_EQ(user->Roles->size(), 1u);
  EXPECT_EQ(user->Roles->front().Name, "global_viewer");
  EXPECT_EQ(Input(r.body, "vantrel-is-admin"), "false");
}

TEST_P(ProviderTest, UserNameRulesFollowTheConfiguredFormat) {
  struct Case {
    std::string format, name_id, attribute, want_user;
    int want_status = 200;
  } cases[] = {
      {"urn:oasis:names:tc:SAML:2.0:nameid-format:transient", "tmp-1", "bob", "bob"},
      {"urn:oasis:names:tc:SAML:2.0:nameid-format:transient", "tmp-1", "", "", 400},
      {"urn:oasis:names:tc:SAML:1.1:nameid-format:unspecified", "carol@example.com", "dave", "dave"},
      {"urn:oasis:names:tc:SAML:1.1:nameid-format:unspecified", "carol@example.com", "", "carol@example.com"},
      {"urn:oasis:names:tc:SAML:1.1:nameid-format:unspecified", "", "", "", 400},
      {"urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress", "erin@example.com", "frank", "erin@example.com"},
      {"urn:oasis:names:tc:SAML:2.0:nameid-format:persistent", "", "frank", "", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format + " " + c.name_id + " " + c.attribute);
    StandardINI("saml.sp.name_id_format = " + c.format + "\n", "saml.idp1.guid_attribute_name = uid\n");
    // Each case is a fresh provider on the same store.
    Fresh();
    Ready();
    // Built after Fresh, because the destination and audience hold the port of the new server.
    auto p = Parts();
    p.name_id = c.name_id;
    auto r = PostResponse(Signed(p, c.attribute.empty() ? "" : Attribute("uid", c.attribute)));
    ASSERT_EQ(r.status, c.want_status) << r.body;
    if (c.want_status == 200) {
      EXPECT_EQ(Input(r.body, "vantrel-user"), c.want_user);
    } else {
      const auto err = Input(r.body, "vantrel-saml-error");
      ASSERT_TRUE(err) << r.body;
      EXPECT_TRUE(err->find("\"status\":400") != std::string::npos) << *err;
    }
  }
}

}  // namespace
}  // namespace tavrin::security::providers::samlprovider

namespace tavrin::security::providers::samlprovider {
namespace {

TEST_P(ProviderTest, EveryRejectionAnswersThePageWithItsStatusAndMessage) {
  // The group admins is listed for three roles here, of which two exist, so the default response
  // breaks the rule of one role per user. The cases refused before the roles are looked at are not
  // affected by that.
  StandardINI("", "saml.idp1.group_attribute_name = member-of\n",
              "global_admin = admins\nglobal_viewer = viewers\nno_such_role = admins\nglobal_editor = admins\n");
  Ready();
  // Each entry changes the parts and returns the finished XML itself, so a case can also alter the
  // text after it was signed.
  struct Case {
    std::string name;
    std::function<std::string(ResponseParts&)> make;
    int status;
    std::string message;
  } cases[] = {
      {"expired",
       [&](ResponseParts& p) {
         // One second past the limit is enough to be refused.
         p.not_on_or_after = util::FormatRFC3339(clock_->Now() - 1s);
         return Signed(p);
       },
       400, "Assertion has expired"},
      {"foreign audience",
       [&](ResponseParts& p) {
         p.audience = "https://other.example";
         return Signed(p);
       },
       400, "Assertion not in audience"},
      {"tampered",
       [&](ResponseParts& p) {
         std::string s = Signed(p);
         // Changes the signed text: "alice" becomes "admin", five characters for five, so the XML
         // stays well formed and only the signature no longer fits.
         s.replace(s.find("alice@example.com</saml:NameID>"), 5, "admin");
         return s;
       },
       400, "Failed to retrieve assertion information."},
      {"another server's request",
       [&](ResponseParts& p) {
         // An ID that the login route did not hand out. An empty one would have been accepted.
         p.in_response_to = "_not-ours";
         return Signed(p);
       },
       400, "Failed to retrieve assertion information."},
      {"no role for the group",
       [&](ResponseParts& p) {
         // A group that the roles section does not mention, so no role results.
         p.groups = "<saml:AttributeValue>strangers</saml:AttributeValue>";
         return Signed(p);
       },
       500, "Unable to create SAML user: user has no roles assigned"},
      {"no group attribute",
       [&](ResponseParts& p) {
         p.groups = "";
         std::string s = Signed(p);
         return s;
       },
       500, "Unable to create SAML user: user has no roles assigned"},
      // "admins" names two roles that exist (and one that does not).
      {"several roles", [&](ResponseParts& p) { return Signed(p); }, 500,
       "Unable to create SAML user: user has more than one roles assigned, please contact your administrator to turn "
       "on auth/skip-role-restrictions"},
      {"session end passed",
       [&](ResponseParts& p) {
         // The group viewers gives exactly one role, which gets this case past the role check and
         // as far as the session limit.
         p.groups = "<saml:AttributeValue>viewers</saml:AttributeValue>";
         p.session_not_on_or_after = util::FormatRFC3339(clock_->Now() - 1s);
         return Signed(p);
       },
       400, "Current time is past time specified in 'SessionNotOnOrAfter' attribute"},
  };
  for (const auto& c : cases) {
    auto p = Parts();
    auto r = PostResponse(c.make(p));
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    const auto err = Input(r.body, "vantrel-saml-error");
    ASSERT_TRUE(err) << c.name << ": " << r.body;
    // The whole text is compared, so the order of the two members counts. The message goes through
    // the JSON encoder and gets its quotes there, as in {"status":400,"message":"Assertion has
    // expired"}.
    EXPECT_EQ(*err, util::Sprintf("{\"status\":%d,\"message\":%s}", c.status, JSONText(vxjson::JSONValue(c.message))))
        << c.name;
    // A refused login must hand out no token, neither in the page nor as a cookie.
    EXPECT_FALSE(Input(r.body, "vantrel-auth-token")) << c.name;
    EXPECT_TRUE(Header(r, "Set-Cookie").empty()) << c.name;
  }
  // Only the session-end check comes after the user is stored.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE authenticator = 'SAML'"), 1);
  // Without a form body.
  auto r = Do("POST", "/saml/acs", "%zz", {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Input(r.body, "vantrel-saml-error"), R"({"status":400,"message":"Failed to parse form"})");
}

TEST_P(ProviderTest, SeveralRolesPassWithTheSkipFlag) {
  // A global of the user store, separate from the provider's own option. Both are set here before
  // a user with two roles is saved.
  userdb::RestrictUsersToOneRole = false;
  StandardINI("", "", "global_admin = admins\nglobal_editor = admins\n");
  // The flag reaches the provider's options through Build. The group admins then gives both roles,
  // and the user is stored with the two.
  Ready(/*skip_roles=*/true);
  auto r = PostResponse(Signed(Parts()));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Input(r.body, "vantrel-is-admin"), "true");
  EXPECT_EQ(Input(r.body, "vantrel-is-editor"), "true");
  auto user = Store().FindUserByUsernameAuthenticator("alice@example.com", "SAML");
  ASSERT_TRUE(user && user->Roles);
  EXPECT_EQ(user->Roles->size(), 2u);
}

TEST_P(ProviderTest, AnAssertionIsConsumedOnceAndAnswersOnlyOurRequests) {
  StandardINI();
  Ready();
  // The text is kept and posted twice, so both posts carry the same assertion ID. A second call of
  // Signed would make a new one and pass.
  const std::string once = Signed(Parts());
  EXPECT_EQ(PostResponse(once).status, 200);
  auto again = PostResponse(once);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(Input(again.body, "vantrel-saml-error"),
            R"({"status":400,"message":"Failed to retrieve assertion information."})");

  // An answer to a request this server sent passes once.
  auto login = Do("GET", "/saml/login");
  ASSERT_EQ(login.status, 302);
  const std::string location = Header(login, "Location");
  const auto q = util::ParseQuery(location.substr(location.find('?') + 1));
  const std::string request = testing::InflateRaw(*util::Base64Decode(q->at("SAMLRequest").front()));
  // The five characters skipped are the space, "ID" and the equals sign with its quote. The
  // leading space keeps the search from stopping at an attribute whose name merely ends in "ID".
  const auto id_at = request.find(" ID=\"") + 5;
  auto p = Parts();
  p.in_response_to = request.substr(id_at, request.find('"', id_at) - id_at);
  EXPECT_EQ(PostResponse(Signed(p)).status, 200);
  // This response has an assertion ID of its own, so it is refused because its request was already
  // answered and not as a repeated assertion.
  EXPECT_EQ(PostResponse(Signed(p)).status, 400) << "the request was answered already";
}

TEST_P(ProviderTest, TheSessionEndsAtTheAssertionsSessionLimit) {
  StandardINI();
  Ready();
  auto p = Parts();
  // The cache was made with a lifetime of 12 hours, so the shorter limit in the assertion has to
  // win.
  p.session_not_on_or_after = util::FormatRFC3339(clock_->Now() + 2h);
  auto r = PostResponse(Signed(p));
  ASSERT_EQ(r.status, 200) << r.body;
  const auto token = *Input(r.body, "vantrel-auth-token");
  // 119 minutes in, the session is a minute short of its limit of 120. The next step makes it 121
  // minutes, past the limit though far from 12 hours. The cache's clock is moved here, since
  // clock_ has no effect on a stored session.
  mapNow_.store(mapNow_.load() + 119min);
  EXPECT_TRUE(cache_->Lookup(token));
  mapNow_.store(mapNow_.load() + 2min);
  EXPECT_FALSE(cache_->Lookup(token)) << "the 12-hour lifetime is cut to two hours";
}

TEST_P(ProviderTest, TheSessionStartsInTheLastSessionsOrganisation) {
  StandardINI();
  Ready();
  // The first login is there to create the user, whose organisations can then be set in the store.
  ASSERT_EQ(PostResponse(Signed(Parts())).status, 200);
  ASSERT_TRUE(Store().CreateTenant("a", "A", ""));
  ASSERT_TRUE(Store().CreateTenant("b", "B", ""));
  auto user = Store().FindUserByUsernameAuthenticator("alice@example.com", "SAML");
  ASSERT_TRUE(user);
  // The list is separated by commas and its order matters: with no earlier choice stored, the
  // session starts in the first one, "a".
  user->TenantID = "a,b";
  user->IsPrivilegedUpdate = true;
  user->Roles.reset();
  ASSERT_TRUE(Store().UpdateUser(*user));
  auto r = PostResponse(Signed(Parts()));
  ASSERT_EQ(r.status, 200) << r.body;
  auto s = cache_->Lookup(*Input(r.body, "vantrel-auth-token"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->AvailableTenants, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s->TenantID, "a");
  // Once an organisation is recorded as the last one used, the next login starts there, even
  // though it is not first in the list.
  ASSERT_TRUE(Store().AddLastSessionTenantID(user->ID, "b"));
  r = PostResponse(Signed(Parts()));
  ASSERT_EQ(r.status, 200) << r.body;
  s = cache_->Lookup(*Input(r.body, "vantrel-auth-token"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->TenantID, "b");
}

TEST_P(ProviderTest, WithoutConfiguredAddressesResponsesWaitForTheFirstRequest) {
  StandardINI();
  // Without a configured address, set-up still succeeds; what is missing shows when a response has
  // to be checked.
  Build(false, /*configured_base=*/false);
  ASSERT_TRUE(Init());
  auto r = PostResponse(Signed(Parts()));
  EXPECT_EQ(r.status, 400) << "checked against empty addresses it would pass nothing safely";
  // The two responses are built alike and differ only in their assertion IDs, so the change from
  // 400 to 200 is put down to this request.
  ASSERT_EQ(Do("GET", "/saml/metadata").status, 200);
  EXPECT_EQ(PostResponse(Signed(Parts())).status, 200);
}

}  // namespace
}  // namespace tavrin::security::providers::samlprovider

namespace tavrin::security::providers::samlprovider {
namespace {

// Entities as the identity provider's pages write them.
std::string UnescapeHTML(std::string_view v) {
  static const std::pair<std::string_view, std::string_view> kEntities[] = {
      {"&amp;", "&"}, {"&lt;", "<"},   {"&gt;", ">"},   {"&quot;", "\""}, {"&#x27;", "'"},
      {"&#39;", "'"}, {"&#x3D;", "="}, {"&#x2F;", "/"}, {"&#x60;", "`"},  {"&#34;", "\""}};
  std::string out;
  for (size_t i = 0; i < v.size();) {
    bool done = false;
    for (const auto& [from, to] : kEntities) {
      // The text is read once from left to right and the output is not looked at again, so
      // "&amp;lt;" becomes "&lt;" and not "<".
      if (v.substr(i).starts_with(from)) {
        out += to;
        i += from.size();
        done = true;
        break;
      }
    }
    // An ampersand that begins none of the listed entities is copied as it stands, unlike in
    // Input.
    if (!done) out += v[i++];
  }
  return out;
}

// The value of the first input named `name` of an HTML page.
std::string FormField(const std::string& page, const std::string& name) {
  // The name has to come before the value in the tag, because the search for the value starts at
  // the name.
  const auto at = page.find("name=\"" + name + "\"");
  if (at == std::string::npos) return {};
  auto v = page.find("value=", at);
  if (v == std::string::npos) return {};
  // Skips the six characters of "value=". The character found there, a single or a double quote,
  // is then also the one that ends the value.
  v += 6;
  const char quote = page[v];
  const auto end = page.find(quote, v + 1);
  return UnescapeHTML(page.substr(v + 1, end - v - 1));
}

// The test identity provider (tools/saml-idp) on a loopback port, with a
// key pair of the test and the attributes the logins use.
class SamlIdP {
 public:
  SamlIdP(const testing::TempDir& dir, const std::string& acs, const std::string& audience,
          const std::string& sp_cert_pem_path) {
    // Prepares key, configuration and port, then starts the Node program. The constructor does not
    // wait for it to listen, so Ready has to be called before the first request.
    script_ = (testing::SourceDir() / "tools/saml-idp/run.js").string();
    // A key pair apart from the one ProviderTest signs with. The provider learns this certificate
    // from the program's own metadata route.
    auto keys = NewX509KeyStore((dir / "saml-idp").string());
    EXPECT_TRUE(keys.store);
    // Sets the default user and the attributes that the program offers. The attribute names have
    // to agree with the form fields IdPResponse sends, and "uid" also with the INI file of
    // StartBoth.
    const auto config = dir.Write("saml-idp/config.js", R"(module.exports = {
  user: {userName: 'saml.user@example.com', nameIdFormat: 'urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress',
         email: 'saml.user@example.com', uid: 'saml.user', 'member-of': 'admins'},
  metadata: [
    {id: 'email', optional: false, displayName: 'E-Mail', description: 'mail', multiValue: false},
    {id: 'uid', optional: true, displayName: 'User ID', description: 'uid', multiValue: false},
    {id: 'member-of', optional: true, displayName: 'Groups', description: 'groups', multiValue: true}
  ]
};
)");
    port_ = testing::FreePort();
    std::vector<std::string> args = {"node",         script_,
                                     "--host",       "127.0.0.1",
                                     "--port",       std::to_string(port_),
                                     "--cert",       (dir / "saml-idp" / "cert.pem").string(),
                                     "--key",        (dir / "saml-idp" / "key.pem").string(),
                                     "--issuer",     "urn:test:saml-idp",
                                     "--acs",        acs,
                                     "--aud",        audience,
                                     "--configFile", config.string()};
    // A certificate path turns encryption on. The program is given the certificate and the bare
    // public key as separate files, so the key is extracted from the certificate first.
    if (!sp_cert_pem_path.empty()) {
      const auto pub = dir / "saml-idp" / "sp-pub.pem";
      testing::RunShell("openssl x509 -pubkey -noout -in '" + sp_cert_pem_path + "' > '" + pub.string() + "'");
      args.insert(args.end(),
                  {"--encryptAssertion", "--encryptionCert", sp_cert_pem_path, "--encryptionPublicKey", pub.string()});
    }
    p_ = std::make_unique<testing::ChildProcess>(testing::ChildProcess::Options{.args = args});
  }
  bool Ready() { return p_->WaitForPort(port_, 60s); }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string Describe() { return p_->Describe(); }
  // Static, so that a case can ask before it constructs an object and starts a process.
  static bool Installed() {
    return std::filesystem::exists(testing::SourceDir() / "tools/saml-idp/node_modules/saml-idp/bin/run.js");
  }

 private:
  std::string script_;
  int port_ = 0;
  std::unique_ptr<testing::ChildProcess> p_;
};

// A macro and not a function, because FAIL and GTEST_SKIP return from the function they stand in,
// and that has to be the test itself. Where peers are required, a missing installation is a
// failure instead of a skip.
#define REQUIRE_SAML_IDP()                                                       \
  do {                                                                           \
    TAVRIN_REQUIRE_PROGRAM("node");                                              \
    if (!SamlIdP::Installed()) {                                                 \
      if (testing::PeersRequired()) FAIL() << "tools/saml-idp is not installed"; \
      GTEST_SKIP() << "tools/saml-idp is not installed (scripts/install-deps)";  \
    }                                                                            \
  } while (0)

// Runs the whole exchange with a separate identity provider program: our login route, its form,
// its signed answer and our answer to that. Here the signatures and the metadata come from other
// software than the helpers used above.
class WholeLogin : public ProviderTest {
 protected:
  // Starts the IdP and the provider reading the IdP's metadata from it.
  void StartBoth(bool encrypt, std::string_view roles = "global_admin = admins\nglobal_viewer = viewers\n",
                 std::string_view sp_lines = "") {
    // The pair has to exist before the identity provider starts, which may need its certificate
    // for encryption. Build later points the provider at the same directory, so it holds the
    // matching key.
    auto sp = NewX509KeyStore((dir_ / "sp").string());
    ASSERT_TRUE(sp.store);
    idp_server_ =
        std::make_unique<SamlIdP>(dir_, base_ + "/saml/acs", base_, encrypt ? (dir_ / "sp" / "cert.pem").string() : "");
    // Waiting here is essential. If the first metadata fetch failed, Initialize would sleep on the
    // fake clock, which nobody moves at this point, and the case would hang.
    ASSERT_TRUE(idp_server_->Ready()) << idp_server_->Describe();
    // The metadata is served over plain http, which set-up refuses unless the setting that allows
    // it is given.
    WriteINI("saml.enable = true\n[saml_service_provider]\n" + std::string(sp_lines) +
             "\n[saml_identity_provider]\nsaml.idp1.metadata_url = " + idp_server_->URL() +
             "/metadata\nsaml.idp1.metadata_url_allow_http = true\nsaml.idp1.guid_attribute_name = uid\n"
             "[tavrin_roles_to_idp_groups]\n" +
             std::string(roles));
    Ready();
  }

  // Our login route, the IdP's login form filled in, its answer posted back.
  // Returns the IdP's SAMLResponse.
  std::string IdPResponse(const std::map<std::string, std::string>& fields) {
    auto login = Do("GET", "/saml/login");
    EXPECT_EQ(login.status, 302) << login.body;
    // The redirect is followed by hand, since the client returns it as it is.
    auto form = web::Fetch(io_, "GET", Header(login, "Location"));
    EXPECT_TRUE(form && form->status == 200) << (form ? form->body : form.error().Message());
    if (!form) return {};
    // The form carries our request in a hidden field. It is sent back with the sign-in, so the
    // program can answer that very request.
    const std::string request = FormField(form->body, "_authnRequest");
    EXPECT_FALSE(request.empty()) << form->body;
    std::map<std::string, std::string> all = {
        {"userName", "saml.user@example.com"},
        {"nameIdFormat", "urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress"},
        {"email", "saml.user@example.com"},
        {"uid", "saml.user"},
        {"member-of", "admins"}};
    // The given fields replace defaults of the same name, so a case names just what it wants
    // different.
    for (const auto& [k, v] : fields) all[k] = v;
    std::string body = "_authnRequest=" + util::QueryEscape(request);
    for (const auto& [k, v] : all) body += "&" + k + "=" + util::QueryEscape(v);
    auto signin = web::Fetch(io_, "POST", idp_server_->URL() + "/signin", {}, body,
                             {{"Content-Type", "application/x-www-form-urlencoded"}});
    EXPECT_TRUE(signin && signin->status == 200) << (signin ? signin->body : signin.error().Message());
    if (!signin) return {};
    const std::string response = FormField(signin->body, "SAMLResponse");
    EXPECT_FALSE(response.empty()) << signin->body << idp_server_->Describe();
    return response;
  }
  // Takes the value as the identity provider's page held it, already in Base64, whereas
  // PostResponse encodes XML itself.
  Reply PostEncoded(const std::string& encoded) {
    // The IdP's assertions are valid from the moment it made them.
    clock_->Set(std::chrono::system_clock::now());
    return Do("POST", "/saml/acs", "SAMLResponse=" + util::QueryEscape(encoded),
              {{"Content-Type", "application/x-www-form-urlencoded"}});
  }

  std::unique_ptr<SamlIdP> idp_server_;
};

// Each fixture class with TEST_P needs its own instantiation; the one for ProviderTest does not
// cover classes derived from it.
INSTANTIATE_TEST_SUITE_P(SQLite, WholeLogin, ::testing::Values(Backend::SQLite), userdb::BackendName);

TEST_P(WholeLogin, TheIdPsLoginCreatesTheUserAndTheNextOneReplacesTheRoles) {
  REQUIRE_SAML_IDP();
  StartBoth(false);
  auto r = PostEncoded(IdPResponse({}));
  ASSERT_EQ(r.status, 200) << r.body;
  const auto token = Input(r.body, "vantrel-auth-token");
  ASSERT_TRUE(token) << r.body;
  EXPECT_NE(Header(r, "Set-Cookie").find(*token), std::string::npos);
  EXPECT_EQ(Input(r.body, "vantrel-user"), "saml.user@example.com");
  EXPECT_EQ(Input(r.body, "vantrel-is-admin"), "true");
  auto user = Store().FindUserByUsernameAuthenticator("saml.user@example.com", "SAML");
  ASSERT_TRUE(user && user->Roles);
  ASSERT_EQ(user->Roles->size(), 1u);
  EXPECT_EQ(user->Roles->front().Name, "global_admin");

  // A new trip through the login route, with a new request, because the earlier request and
  // assertion are used up.
  r = PostEncoded(IdPResponse({{"member-of", "viewers"}}));
  ASSERT_EQ(r.status, 200) << r.body;
  user = Store().FindUserByUsernameAuthenticator("saml.user@example.com", "SAML");
  ASSERT_TRUE(user && user->Roles);
  ASSERT_EQ(user->Roles->size(), 1u);
  EXPECT_EQ(user->Roles->front().Name, "global_viewer");
  EXPECT_EQ(Input(r.body, "vantrel-is-admin"), "false");

  // Two groups mapped to two roles.
  r = PostEncoded(IdPResponse({{"member-of", "admins,viewers"}}));
  EXPECT_EQ(r.status, 500) << r.body;
}

TEST_P(WholeLogin, AnEncryptedAssertionIsOpenedWithOurKey) {
  REQUIRE_SAML_IDP();
  TAVRIN_REQUIRE_PROGRAM("openssl");
  StartBoth(true);
  const std::string encoded = IdPResponse({});
  const auto raw = util::Base64Decode(encoded);
  ASSERT_TRUE(raw);
  // Makes sure the assertion really arrived encrypted; otherwise the login below would pass
  // without the key being used.
  EXPECT_NE(raw->find("EncryptedAssertion"), std::string::npos);
  auto r = PostEncoded(encoded);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Input(r.body, "vantrel-user"), "saml.user@example.com");
}

TEST_P(WholeLogin, TheIdPsTransientNamesUseTheAttribute) {
  REQUIRE_SAML_IDP();
  // The name sent for the user, "_transient42", changes with the format, so the user name is
  // expected from the "uid" attribute, which is "saml.user".
  StartBoth(false, "global_admin = admins\n",
            "saml.sp.name_id_format = urn:oasis:names:tc:SAML:2.0:nameid-format:transient\n");
  auto r = PostEncoded(IdPResponse(
      {{"nameIdFormat", "urn:oasis:names:tc:SAML:2.0:nameid-format:transient"}, {"userName", "_transient42"}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Input(r.body, "vantrel-user"), "saml.user");
}

TEST_P(WholeLogin, ChangedIdPResponsesAreRefused) {
  REQUIRE_SAML_IDP();
  StartBoth(false);
  const std::string encoded = IdPResponse({});
  const std::string raw = *util::Base64Decode(encoded);
  // Each change starts from the untouched response and replaces the first match, then encodes the
  // result again. The check for a match keeps a case from passing with an unchanged text when the
  // program writes its XML differently.
  auto change = [&](std::string_view from, std::string_view to) {
    std::string s = raw;
    const auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from << "\n" << raw;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return util::Base64Encode(s);
  };
  // The angle brackets tie each match to the text of an element. One change alters the group, the
  // other the user, and the signature has to cover both.
  for (const auto& bad : {change(">admins<", ">viewers<"), change("saml.user@example.com<", "root@example.com<")}) {
    auto r = PostEncoded(bad);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(Input(r.body, "vantrel-saml-error"),
              R"({"status":400,"message":"Failed to retrieve assertion information."})");
  }
  // The refused copies carried the same assertion ID, so this also shows that a refused response
  // does not use up the assertion.
  EXPECT_EQ(PostEncoded(encoded).status, 200) << "the unchanged response still passes";
  EXPECT_EQ(PostEncoded(encoded).status, 400) << "but only once";
}

}  // namespace
}  // namespace tavrin::security::providers::samlprovider

namespace tavrin::security::providers::samlprovider {
namespace {

// The page and its script in a real browser: an auto-submitted form posts
// the response as an IdP's page does; "/login" shows what local storage
// holds.
class BrowserLogin : public ProviderTest {
 protected:
  void Serve() {
    // The response is fetched when the page is requested, so a case can set another one between
    // two browser runs without registering a route again.
    app_->GET("/start", [this](webctx::Context& c) {
      return c.Blob(200, "text/html",
                    "<html><body><form method=\"post\" action=\"/saml/acs\"><input type=\"hidden\" "
                    "name=\"SAMLResponse\" value=\"" +
                        EscapeHTML(util::Base64Encode(PostedResponse())) +
                        "\"></form><script>document.forms[0].submit();</script></body></html>");
    });
    // Stands in for the login page to which the script sends the browser, and writes the local
    // storage into the document as JSON, where the dump can be read.
    app_->GET("/login", [](webctx::Context& c) {
      return c.Blob(200, "text/html",
                    "<html><body><pre id=\"storage\"></pre><script>var o = {};"
                    "for (var i = 0; i < localStorage.length; i++) { var k = localStorage.key(i); "
                    "o[k] = localStorage.getItem(k); }"
                    "document.getElementById('storage').textContent = JSON.stringify(o);</script></body></html>");
    });
  }
  // Local storage as "/login" finds it after the browser went through the
  // login page.
  vxjson::JSONObject StorageAfterLogin() {
    // The profile directory is the same in each call within a case, so local storage lasts from
    // one run to the next. The virtual time budget leaves room for the form post, the script and
    // the move to "/login" before the document is dumped. Error output is dropped to keep it out
    // of the dump.
    auto r = testing::RunShell("timeout 90 chromium --headless --no-sandbox --disable-gpu --user-data-dir='" +
                               (dir_ / "browser").string() + "' --virtual-time-budget=10000 --dump-dom '" + base_ +
                               "/start' 2>/dev/null");
    EXPECT_EQ(r.exit_code, 0) << r.output;
    const auto start = r.output.find("<pre id=\"storage\">");
    EXPECT_NE(start, std::string::npos) << r.output;
    vxjson::JSONObject o;
    if (start == std::string::npos) return o;
    const auto from = start + std::string_view("<pre id=\"storage\">").size();
    // The dump is HTML, in which the JSON's special characters may be written as entities, so they
    // are turned back before decoding.
    EXPECT_TRUE(vxjson::Decode(UnescapeHTML(r.output.substr(from, r.output.find("</pre>", from) - from)), o))
        << r.output;
    return o;
  }
  // The browser's requests reach the handlers through another process, an
  // ordering the test's threads do not see: the response is read under a
  // lock.
  void SetResponse(std::string r) {
    std::lock_guard g(response_mu_);
    response_ = std::move(r);
  }
  std::string PostedResponse() {
    std::lock_guard g(response_mu_);
    return response_;
  }
  std::mutex response_mu_;
  std::string response_;
};

INSTANTIATE_TEST_SUITE_P(SQLite, BrowserLogin, ::testing::Values(Backend::SQLite), userdb::BackendName);

TEST_P(BrowserLogin, TheScriptStoresTheSessionOrTheErrorAndGoesToLogin) {
  TAVRIN_REQUIRE_PROGRAM("chromium");
  StandardINI();
  // Both calls add routes, so both have to come before the browser's first request, which freezes
  // the route table.
  Serve();
  Ready();
  clock_->Set(std::chrono::system_clock::now());
  SetResponse(Signed(Parts()));
  auto s = StorageAfterLogin();
  const std::string token = s.AsString("vantrel-auth-token");
  ASSERT_TRUE(token.starts_with("Bearer ")) << vxjson::MustEncode(s);
  // Local storage holds the token with the prefix "Bearer ", seven characters that the page's own
  // input does not have. They are cut off to find the session.
  EXPECT_TRUE(cache_->Lookup(token.substr(7))) << token;
  EXPECT_EQ(s.AsString("vantrel-is-auth"), "true");
  EXPECT_EQ(s.AsString("vantrel-user"), "alice@example.com");
  EXPECT_EQ(s.AsString("vantrel-is-admin"), "true");
  EXPECT_EQ(s.AsString("vantrel-user-menu"), "false");
  auto user = Store().FindUserByUsernameAuthenticator("alice@example.com", "SAML");
  ASSERT_TRUE(user);
  ASSERT_FALSE(user->Theme.empty());
  EXPECT_EQ(s.AsString("vantrel-user-theme"), user->Theme);
  // The page leaves this input empty, so the script works the value out from the theme:
  // "dark-theme" gives the dark modal and another theme the light one.
  EXPECT_EQ(s.AsString("vantrel-user-theme-modal"),
            user->Theme == "dark-theme" ? "dark-modal-theme" : "light-modal-theme");
  EXPECT_EQ(s.AsString("vantrel-user-id"), user->ID);
  EXPECT_TRUE(s.AsString("vantrel-roles").find("global_admin") != std::string::npos);
  EXPECT_FALSE(s.Contains("vantrel-saml-error"));

  // A failed login leaves its error for the login page; the earlier values
  // stay as they were.
  auto p = Parts();
  p.groups = "<saml:AttributeValue>strangers</saml:AttributeValue>";
  SetResponse(Signed(p));
  s = StorageAfterLogin();
  EXPECT_EQ(s.AsString("vantrel-saml-error"),
            R"({"status":500,"message":"Unable to create SAML user: user has no roles assigned"})");
  // The second run uses the same browser profile, so the token of the first login is still there.
  // The failed login adds its error and does not clear the rest.
  EXPECT_EQ(s.AsString("vantrel-auth-token"), token);
}

}  // namespace
}  // namespace tavrin::security::providers::samlprovider

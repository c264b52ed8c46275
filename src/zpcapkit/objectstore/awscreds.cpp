/*
 * Finds AWS credentials for an S3 store and keeps them until shortly before they expire. Get holds
 * the lock and answers from kept_ while that is fresh; otherwise Resolve tries the sources in a
 * fixed order and the result replaces kept_. A source that is not set up is passed over, while one
 * that is set up and fails ends the search, so a broken setup does not quietly turn into another
 * identity. The network sources share client_ and bound their requests by the caller's deadline or
 * a limit of their own, whichever comes first.
 */
#include "zpcapkit/objectstore/awscreds.h"

#include <algorithm>
#include <map>

#include "lib/config/ini.h"
#include "lib/logctl/logger.h"
#include "lib/util/gofmt.h"
#include "lib/util/text.h"
#include "lib/util/timefmt.h"
#include "lib/vxjson/codec.h"
#include "zpcapkit/objectstore/internal.h"

namespace tavrin::zpcapkit::objectstore::detail {

namespace {

using Clock = std::chrono::system_clock;

// The platform's fixed addresses.
constexpr std::string_view kImdsIPv4 = "http://169.254.169.254";
constexpr std::string_view kImdsIPv6 = "http://[fd00:ec2::254]";
constexpr std::string_view kContainerHost = "http://169.254.170.2";
// A metadata service answers at once or not at all; STS is a remote service.
constexpr std::chrono::seconds kMetadataTime{5};
// Counted from the moment the request is built; a caller's earlier deadline still wins.
constexpr std::chrono::seconds kStsTime{30};
// Credentials this close to their expiry are fetched anew, so that a request signed with them does
// not outlive them on the way.
constexpr std::chrono::minutes kRefreshEarly{5};

std::string AwsEnv(const char* name) { return EnvText(name); }
// The variable, else its older name.
std::string AwsEnvEither(const char* name, const char* old_name) {
  // A variable set to nothing counts as unset here, so the older name is still asked.
  std::string v = AwsEnv(name);
  return v.empty() ? AwsEnv(old_name) : v;
}

// A token file's text without the white space around it.
util::Result<std::string> ReadText(const std::string& path) {
  // Token files commonly end in a newline, which would otherwise become part of the token that is
  // sent.
  auto text = ReadSmallFile(path);
  if (!text) return util::Fail(text.error());
  return std::string(util::TrimSpace(*text));
}

// The variable gives the whole path; without it the file is looked for under HOME. With neither
// set the result is empty, which MergeSection takes as no file.
std::string HomeFile(const char* variable, std::string_view under_home) {
  std::string path = AwsEnv(variable);
  if (!path.empty()) return path;
  const std::string home = AwsEnv("HOME");
  return home.empty() ? "" : home + "/" + std::string(under_home);
}

// A region as the services spell them ("eu-west-1"): the only part of a
// settings-given value that reaches a credential host name.
bool PlainRegion(std::string_view r) {
  // Upper case, dots and slashes are refused: "eu-west-1" passes, "EU-West-1" and "eu.west" do
  // not. An empty region fails too, so WebIdentity reports it instead of building a host name with
  // a gap.
  return !r.empty() && r.size() <= 64 && std::all_of(r.begin(), r.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
         });
}

// A profile's keys: the credentials file's over the config file's.
struct Profile {
  bool found = false;
  std::map<std::string, std::string> keys;
  // An absent key reads as empty, the same as a variable that is not set, so Resolve can test both
  // kinds of source alike.
  std::string Get(const std::string& k) const {
    auto it = keys.find(k);
    return it == keys.end() ? "" : it->second;
  }
};

// Takes the first of the names that the file has and ignores the rest. Values already in the
// profile are overwritten, but not by an empty one, so a blank line in the second file does not
// erase a key from the first.
void MergeSection(const std::string& path, const std::vector<std::string>& names, Profile& into) {
  if (path.empty()) return;
  auto file = config::LoadSettingsINI(path, config::INIComments::kWholeLine);
  if (!file) return;  // a missing file is no profile
  for (const std::string& name : names) {
    const config::INISection* s = file->Find(name);
    if (!s) continue;
    // Set even when the section has no keys: Resolve must tell a profile that exists without
    // credentials from a name that no file knows.
    into.found = true;
    for (const auto& [k, v] : s->Properties)
      if (!v.empty()) into.keys[k] = v;
    return;
  }
}

// The order of the two merges is the precedence. With key A in the config file and key B in the
// credentials file, the second merge leaves B; a role_arn found just in the config file survives
// beside it.
Profile ReadProfile(const std::string& name) {
  Profile p;
  // The config file names "[profile x]", "[default]" for the default one.
  std::vector<std::string> config_names{"profile " + name};
  if (name == "default") config_names.insert(config_names.begin(), "default");
  MergeSection(HomeFile("AWS_CONFIG_FILE", ".aws/config"), config_names, p);
  MergeSection(HomeFile("AWS_SHARED_CREDENTIALS_FILE", ".aws/credentials"), {name}, p);
  return p;
}

// Half a pair counts as no credentials. The session token may be empty, as it is for long-lived
// keys. Each source passes its values through here, so the rule is the same for them all.
std::optional<sign::AwsCredentials> Static(std::string key, std::string secret, std::string session) {
  if (key.empty() || secret.empty()) return std::nullopt;
  return sign::AwsCredentials{std::move(key), std::move(secret), std::move(session)};
}

// An http URL of the container endpoint must stay on the host or on the
// platform's container addresses; https may name any host.
bool ContainerURLAllowed(std::string_view url) {
  // The scheme is compared without regard to case, and https ends the check before the host is
  // looked at.
  if (util::ToLower(url.substr(0, 8)) == "https://") return true;
  if (util::ToLower(url.substr(0, 7)) != "http://") return false;
  std::string_view rest = url.substr(7);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;
  std::string host(authority);
  if (host.starts_with('[')) {
    host = host.substr(1, host.find(']') - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string::npos) {
    host.resize(colon);
  }
  host = util::ToLower(host);
  // Names are compared as text and not resolved, so another name for the same address is refused.
  return host == "localhost" || host == "127.0.0.1" || host == "::1" || host == "169.254.170.2" ||
         host == "169.254.170.23" || host == "fd00:ec2::23";
}

// Reads the JSON form that the container endpoint and the instance metadata share; `from` just
// names the source in errors. An Expiration that is absent or does not parse leaves the expiry
// empty, which Get reads as credentials that do not expire.
util::Result<std::pair<sign::AwsCredentials, std::optional<Clock::time_point>>> JsonCredentials(std::string_view body,
                                                                                                std::string_view from) {
  auto json = vxjson::Parse(body);
  if (!json || !json->object_if()) return util::Fail(util::Sprintf("%s credentials are not a JSON object", from));
  const auto& o = *json->object_if();
  auto creds = Static(o.AsString("AccessKeyId"), o.AsString("SecretAccessKey"), o.AsString("Token"));
  if (!creds) return util::Fail(util::Sprintf("%s credentials incomplete", from));
  std::optional<Clock::time_point> expires;
  if (auto exp = util::ParseRFC3339(o.AsString("Expiration"))) expires = *exp;
  return std::make_pair(*creds, expires);
}

}  // namespace

// Plain http is allowed because the metadata addresses have no https. The CA file is read once
// here, while the variables that choose a source are read again at each Resolve.
AwsCredentialChain::AwsCredentialChain(std::string region) : region_(std::move(region)) {
  httpclient::Options o;
  o.connect_timeout = std::chrono::seconds(2);
  o.protocols = "http,https";
  o.max_body_bytes = 64 * 1024;
  // The SDKs' own variable for a private CA in front of the services.
  o.ca_file = AwsEnv("AWS_CA_BUNDLE");
  client_ = std::make_unique<httpclient::Client>(o);
}

util::Result<sign::AwsCredentials> AwsCredentialChain::Get(const CallContext& ctx) {
  // Held across the network fetch on purpose: threads that arrive meanwhile wait and then find
  // kept_ filled, instead of each fetching for itself.
  std::lock_guard lock(mu_);
  // With an expiry of 12:00 the kept credentials serve until 11:55. Credentials that live less
  // than five minutes are fetched again on every call, and those without an expiry stay for the
  // life of the chain.
  if (kept_ && (!kept_->expires || Clock::now() < *kept_->expires - kRefreshEarly)) return kept_->creds;
  auto found = Resolve(ctx);
  // A failed fetch leaves kept_ untouched and is not remembered, so the next call tries again.
  if (!found) return util::Fail(found.error());
  kept_ = *found;
  return found->creds;
}

// Anything but 200 becomes an error carrying the service's own code and message. The metadata
// token request goes to client_ directly, because it has to look at the status itself.
util::Result<httpclient::Reply> AwsCredentialChain::Send(httpclient::Request req) {
  auto reply = client_->Do(req);
  if (!reply) return util::Fail(reply.error());
  if (reply->status != 200) return util::Fail(ServiceError(*reply));
  return reply;
}

util::Result<AwsCredentialChain::Found> AwsCredentialChain::Resolve(const CallContext& ctx) {
  if (auto env = Static(AwsEnvEither("AWS_ACCESS_KEY_ID", "AWS_ACCESS_KEY"),
                        AwsEnvEither("AWS_SECRET_ACCESS_KEY", "AWS_SECRET_KEY"), AwsEnv("AWS_SESSION_TOKEN"))) {
    logctl::Debugf("S3 credentials from the environment");
    return Found{*env, std::nullopt};
  }

  // The distinction between a name that was asked for and the fallback "default" matters below: a
  // missing default profile is normal and the search goes on.
  const std::string named = AwsEnvEither("AWS_PROFILE", "AWS_DEFAULT_PROFILE");
  const std::string profile_name = named.empty() ? "default" : named;
  const Profile profile = ReadProfile(profile_name);
  if (profile.found) {
    if (auto creds = Static(profile.Get("aws_access_key_id"), profile.Get("aws_secret_access_key"),
                            profile.Get("aws_session_token"))) {
      logctl::Debugf("S3 credentials from the shared files' profile %q", profile_name);
      return Found{*creds, std::nullopt};
    }
    // Both keys are needed for the exchange. A profile that has neither static keys nor this pair
    // falls through to the sources below, even if it was asked for by name.
    if (!profile.Get("role_arn").empty() && !profile.Get("web_identity_token_file").empty()) {
      auto f = WebIdentity(ctx, profile.Get("web_identity_token_file"), profile.Get("role_arn"),
                           profile.Get("role_session_name"));
      if (!f) return util::Fail(util::Errorf("profile %q: %w", profile_name, f.error()));
      return f;
    }
  } else if (!named.empty()) {
    // A profile asked for by name that no file has is a mistake to tell,
    // not a reason to take another identity.
    return util::Fail(util::Sprintf("profile %q is in neither the shared credentials file nor the config file", named));
  }

  // One of the two variables without the other counts as not set up, and the search goes on.
  if (const std::string file = AwsEnv("AWS_WEB_IDENTITY_TOKEN_FILE"), role = AwsEnv("AWS_ROLE_ARN");
      !file.empty() && !role.empty())
    return WebIdentity(ctx, file, role, AwsEnv("AWS_ROLE_SESSION_NAME"));

  if (const std::string rel = AwsEnv("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"); !rel.empty())
    return Container(ctx, std::string(kContainerHost) + (rel.starts_with('/') ? "" : "/") + rel);
  if (const std::string full = AwsEnv("AWS_CONTAINER_CREDENTIALS_FULL_URI"); !full.empty()) {
    if (!ContainerURLAllowed(full))
      return util::Fail("AWS_CONTAINER_CREDENTIALS_FULL_URI must be https, or http to this host or the container "
                        "credentials addresses");
    return Container(ctx, full);
  }

  // Asked last because nothing announces this service: off the platform the request has to fail or
  // time out before the answer is known.
  if (util::EqualFold(AwsEnv("AWS_EC2_METADATA_DISABLED"), "true"))
    return util::Fail("no credentials in the environment or the shared files, and the instance metadata is disabled");
  auto imds = InstanceMetadata(ctx);
  if (!imds)
    return util::Fail(util::Errorf("no credentials in the environment, the shared files, a web identity, a container "
                                   "endpoint or the instance metadata: %w",
                                   imds.error()));
  return imds;
}

util::Result<AwsCredentialChain::Found> AwsCredentialChain::WebIdentity(const CallContext& ctx,
                                                                        const std::string& token_file,
                                                                        const std::string& role_arn,
                                                                        const std::string& session_name) {
  // The token rotates: it is read again for every exchange.
  auto token = ReadText(token_file);
  if (!token) return util::Fail(util::Errorf("web identity token: %w", token.error()));
  std::string endpoint = AwsEnvEither("AWS_ENDPOINT_URL_STS", "AWS_ENDPOINT_URL");
  if (endpoint.empty()) {
    if (!PlainRegion(region_)) return util::Fail(util::Sprintf("region %q names no STS endpoint", region_));
    endpoint = "https://sts." + region_ + ".amazonaws.com" + (region_.starts_with("cn-") ? ".cn" : "");
  }
  while (endpoint.ends_with('/')) endpoint.pop_back();
  // STS requires a session name; without one the current Unix time in seconds makes it, as in
  // "tavrin-1700000000".
  const std::string session =
      session_name.empty()
          ? util::Sprintf("tavrin-%d", std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count())
          : session_name;
  httpclient::Request r = MakeRequest(ctx, "POST", endpoint + "/");
  // A caller without a deadline counts as the latest possible time, so the minimum is then the
  // limit of this step.
  r.deadline = std::min(ctx.deadline.value_or(httpclient::Clock::time_point::max()), httpclient::Clock::now() + kStsTime);
  r.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  r.headers.Set("Accept", "application/xml");
  // The call is not signed: the token is the proof.
  r.body = sign::CanonicalQuery({{"Action", "AssumeRoleWithWebIdentity"},
                                 {"RoleArn", role_arn},
                                 {"RoleSessionName", session},
                                 {"Version", "2011-06-15"},
                                 {"WebIdentityToken", *token}});
  auto reply = Send(std::move(r));
  if (!reply) return util::Fail(util::Errorf("AssumeRoleWithWebIdentity: %w", reply.error()));
  auto leaves = XmlLeaves(reply->body);
  if (!leaves) return util::Fail(util::Errorf("AssumeRoleWithWebIdentity: %w", leaves.error()));
  // XmlLeaves gives full paths; cutting this prefix leaves plain names such as "AccessKeyId". A
  // name the reply lacks reads as empty from the map, and Static then refuses the set.
  constexpr std::string_view kAt = "AssumeRoleWithWebIdentityResponse/AssumeRoleWithWebIdentityResult/Credentials/";
  std::map<std::string, std::string, std::less<>> got;
  for (const auto& [k, v] : *leaves)
    if (k.starts_with(kAt)) got[k.substr(kAt.size())] = v;
  auto creds = Static(got["AccessKeyId"], got["SecretAccessKey"], got["SessionToken"]);
  if (!creds) return util::Fail("AssumeRoleWithWebIdentity: the reply holds no credentials");
  Found f{*creds, std::nullopt};
  if (auto exp = util::ParseRFC3339(got["Expiration"])) f.expires = *exp;
  logctl::Debugf("S3 credentials from a web identity for role %q", role_arn);
  return f;
}

util::Result<AwsCredentialChain::Found> AwsCredentialChain::Container(const CallContext& ctx, const std::string& url) {
  httpclient::Request r = MakeRequest(ctx, "GET", url);
  r.deadline =
      std::min(ctx.deadline.value_or(httpclient::Clock::time_point::max()), httpclient::Clock::now() + kMetadataTime);
  std::string auth;
  // The file wins over the variable and is read at each fetch, so a token that has been replaced
  // on disk is picked up.
  if (const std::string file = AwsEnv("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"); !file.empty()) {
    auto text = ReadText(file);
    if (!text) return util::Fail(util::Errorf("container authorization token: %w", text.error()));
    auth = *text;
  } else {
    auth = AwsEnv("AWS_CONTAINER_AUTHORIZATION_TOKEN");
  }
  // A line break would end the header and begin another. ReadText trims just the ends, so one in
  // the middle of a file's token still reaches this check.
  if (auth.find_first_of("\r\n") != std::string::npos)
    return util::Fail("container authorization token holds a line break");
  if (!auth.empty()) r.headers.Set("Authorization", auth);
  auto reply = Send(std::move(r));
  if (!reply) return util::Fail(util::Errorf("container credentials: %w", reply.error()));
  auto c = JsonCredentials(reply->body, "container");
  if (!c) return util::Fail(c.error());
  logctl::Debugf("S3 credentials from the container credentials endpoint");
  return Found{c->first, c->second};
}

util::Result<AwsCredentialChain::Found> AwsCredentialChain::InstanceMetadata(const CallContext& ctx) {
  std::string base = AwsEnv("AWS_EC2_METADATA_SERVICE_ENDPOINT");
  if (base.empty())
    base = util::EqualFold(AwsEnv("AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE"), "IPv6") ? kImdsIPv6 : kImdsIPv4;
  while (base.ends_with('/')) base.pop_back();
  // Computed once and shared: the token, the role name and the credentials document together have
  // five seconds, not five each.
  const auto deadline =
      std::min(ctx.deadline.value_or(httpclient::Clock::time_point::max()), httpclient::Clock::now() + kMetadataTime);
  auto request = [&](std::string method, const std::string& path) {
    httpclient::Request r = MakeRequest(ctx, std::move(method), base + path);
    r.deadline = deadline;
    return r;
  };

  // IMDSv2: a session token first. A service without the token API (404,
  // 405) or one that refuses it for this caller (403) is asked in the v1
  // form, unless v1 is switched off.
  std::string token;
  {
    httpclient::Request r = request("PUT", "/latest/api/token");
    // 21600 seconds are six hours, far more than needed, since the token serves this one fetch and
    // is then dropped.
    r.headers.Set("X-aws-ec2-metadata-token-ttl-seconds", "21600");
    r.body = "";
    auto t = client_->Do(r);
    if (!t) return util::Fail(t.error());
    if (t->status == 200) {
      token = std::string(util::TrimSpace(t->body));
    } else if (!(t->status == 403 || t->status == 404 || t->status == 405) ||
               util::EqualFold(AwsEnv("AWS_EC2_METADATA_V1_DISABLED"), "true")) {
      return util::Fail(util::Errorf("metadata token: %w", ServiceError(*t)));
    }
  }
  // An empty token leaves the header out, which is the v1 form of the request.
  auto get = [&](const std::string& path) -> util::Result<std::string> {
    httpclient::Request r = request("GET", path);
    if (!token.empty()) r.headers.Set("X-aws-ec2-metadata-token", token);
    auto reply = Send(std::move(r));
    if (!reply) return util::Fail(reply.error());
    return reply->body;
  };
  auto roles = get("/latest/meta-data/iam/security-credentials/");
  if (!roles) return util::Fail(roles.error());
  // The list holds one role per line and the first is taken: "role-a\nrole-b" gives "role-a".
  // Without a newline the whole body is the name.
  const std::string role(util::TrimSpace(std::string_view(*roles).substr(0, roles->find('\n'))));
  if (role.empty()) return util::Fail("instance metadata names no role");
  // The name becomes the last part of the next path, where these characters would change what is
  // asked for.
  if (role.find_first_of("/?#%") != std::string::npos) return util::Fail("instance metadata names an odd role");
  auto doc = get("/latest/meta-data/iam/security-credentials/" + role);
  if (!doc) return util::Fail(doc.error());
  auto c = JsonCredentials(*doc, "instance metadata");
  if (!c) return util::Fail(c.error());
  logctl::Debugf("S3 credentials from the instance metadata (%s)", token.empty() ? "v1" : "v2");
  return Found{c->first, c->second};
}

}  // namespace tavrin::zpcapkit::objectstore::detail

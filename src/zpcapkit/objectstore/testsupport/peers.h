// Loopback stand-ins of the three storage services for the object-store
// tests, each on testing::HttpServer over TLS with a test certificate and
// speaking the service's wire protocol:
//  - S3Peer: path-style S3 REST (ListObjectsV2, GetObject with Range,
//    PutObject, multipart uploads) that recomputes every SigV4 header or
//    query signature itself and answers 403 SignatureDoesNotMatch;
//  - GcsSim: the JSON API (listing with a settable page size, media with
//    Range, simple and resumable uploads), a token endpoint that verifies the
//    RS256 assertion with the service account's public key (or exchanges an
//    authorized user's refresh token), and V4 signed URLs checked with the
//    same key;
//  - AzurePeer: Blob REST (flat listing with markers, Get Blob with ranges,
//    Put Blob, Put Block, Put Block List) checking Shared Key and service
//    SAS signatures.
// Every peer keeps its objects in memory, logs the requests it got, and can
// be told to answer a status instead of serving a request.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/httpserver.h"
#include "testing/tlsfiles.h"

namespace tavrin::zpcapkit::objectstore::testsupport {

class PeerBase {
 public:
  using Match = std::function<bool(const testing::HttpRequest&)>;
  virtual ~PeerBase();

  std::string url() const;          // "https://127.0.0.1:PORT"
  std::string ca_file() const;      // the certificate clients trust
  std::string host() const;         // "127.0.0.1:PORT"
  void Put(const std::string& key, std::string data);  // "bucket/key" or "container/blob"
  std::optional<std::string> Object(const std::string& key) const;
  // Removes every object whose key starts with `prefix` (a store that lost a
  // directory).
  void Remove(const std::string& prefix);
  size_t ObjectCount() const;
  std::vector<testing::HttpRequest> requests() const { return server_->requests(); }
  // Requests that match answer `status` (with the service's error body)
  // instead of being served; `times` of them, or all when negative.
  void Fail(Match match, int status, int times = -1);
  // Requests that match are never answered (a silent store): the reply
  // waits until the peer stops.
  void Stall(Match match);
  // Ranged GETs answered with the whole object and 200 (a server that
  // ignores Range).
  void IgnoreRange(bool ignore);

 protected:
  PeerBase(const std::filesystem::path& dir, std::string_view name);
  void Start();
  // Ends serving and waits for the server's thread. Each peer's destructor
  // calls it first: a request still being served calls Serve, which must
  // not run on a peer whose own part is already gone.
  void Stop();
  virtual testing::HttpResponse Serve(const testing::HttpRequest& req) = 0;
  virtual testing::HttpResponse ErrorReply(int status, std::string_view code, std::string_view message) const = 0;
  // The object's bytes for a GET, with Range or x-ms-range honoured.
  testing::HttpResponse Download(const testing::HttpRequest& req, const std::string& key, std::string_view range);

  mutable std::mutex mu_;
  std::map<std::string, std::string> objects_;
  bool ignore_range_ = false;

 private:
  struct Failure {
    Match match;
    int status;
    int times;
    bool stall = false;
  };
  std::vector<Failure> failures_;
  testing::CertKey cert_;
  std::unique_ptr<testing::HttpServer> server_;
};

// Path addressing: /<bucket>/<key>. Credentials: kAccessKey / kSecret, any
// region, service "s3".
class S3Peer final : public PeerBase {
 public:
  static constexpr const char* kAccessKey = "AKIDTAVRINPEER";
  static constexpr const char* kSecret = "peer/Secret+Key=for+signing";
  explicit S3Peer(const std::filesystem::path& dir);
  ~S3Peer() override { Stop(); }
  // The encryption headers of each PutObject or CreateMultipartUpload.
  struct Encryption {
    std::string key;
    std::string algorithm;
    std::string kms_key_id;
  };
  std::vector<Encryption> encryption() const;
  int completed_multipart_uploads() const;
  // How many requests failed the signature check.
  int signature_failures() const;

 private:
  testing::HttpResponse Serve(const testing::HttpRequest& req) override;
  testing::HttpResponse ErrorReply(int status, std::string_view code, std::string_view message) const override;
  std::optional<std::string> CheckSignature(const testing::HttpRequest& req) const;

  struct Upload {
    std::string key;
    std::map<int, std::pair<std::string, std::string>> parts;  // number -> etag, data
  };
  std::map<std::string, Upload> uploads_;
  std::vector<Encryption> encryption_;
  int completed_ = 0;
  mutable int signature_failures_ = 0;
  int next_upload_ = 1;
};

// The service account's private key signs; its public key checks.
class GcsSim final : public PeerBase {
 public:
  GcsSim(const std::filesystem::path& dir, std::string private_key_pem, std::string client_email);
  ~GcsSim() override { Stop(); }
  // A service-account document whose token_uri is this simulator's.
  std::string ServiceAccountJson() const;
  // An application-default document of a signed-in user whose refresh
  // token this simulator's token endpoint exchanges.
  std::string AuthorizedUserJson() const;
  // A token valid here, as another issuer (the metadata server) hands out.
  std::string MintToken();
  int refresh_grants() const;
  void SetPageSize(int n);
  int tokens_issued() const;
  // Makes every issued token invalid (the next call gets 401).
  void RevokeTokens();

 private:
  testing::HttpResponse Serve(const testing::HttpRequest& req) override;
  testing::HttpResponse ErrorReply(int status, std::string_view code, std::string_view message) const override;
  testing::HttpResponse Token(const testing::HttpRequest& req);
  std::optional<std::string> CheckSignedUrl(const testing::HttpRequest& req, const std::string& path,
                                            const std::string& query) const;

  std::string private_key_;
  std::string public_key_;
  std::string email_;
  int page_size_ = 1000;
  int tokens_ = 0;
  int refresh_grants_ = 0;
  std::vector<std::string> valid_tokens_;
  struct Session {
    std::string key;
    std::string data;
  };
  std::map<std::string, Session> sessions_;
  int next_session_ = 1;
};

// Emulator addressing: /<account>/<container>/<blob>.
class AzurePeer final : public PeerBase {
 public:
  static constexpr const char* kAccount = "tavrinpeer";
  explicit AzurePeer(const std::filesystem::path& dir);
  ~AzurePeer() override { Stop(); }
  std::string account_key() const { return key_; }  // base64
  void SetPageSize(int n);

 private:
  testing::HttpResponse Serve(const testing::HttpRequest& req) override;
  testing::HttpResponse ErrorReply(int status, std::string_view code, std::string_view message) const override;
  std::optional<std::string> CheckSharedKey(const testing::HttpRequest& req, const std::string& path,
                                            const std::string& query) const;
  std::optional<std::string> CheckSas(const std::string& path, const std::string& query) const;

  std::string key_;
  int page_size_ = 5000;
  std::map<std::string, std::map<std::string, std::string>> blocks_;  // blob -> block id -> data
};

}  // namespace tavrin::zpcapkit::objectstore::testsupport

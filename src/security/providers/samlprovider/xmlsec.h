// The XML layer of the SAML work, over libxml2 and libxmlsec1 (OpenSSL):
// parsing without DTDs or network access, the element helpers the
// documents need, enveloped signatures bound to the element they sign, and
// XML encryption. Internal to the package; the heavy headers stay in
// xmlsec.cpp.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/util/error.h"

struct _xmlDoc;
struct _xmlNode;

namespace tavrin::security::providers::samlprovider::xml {

inline constexpr std::string_view kNsMetadata = "urn:oasis:names:tc:SAML:2.0:metadata";
inline constexpr std::string_view kNsAssertion = "urn:oasis:names:tc:SAML:2.0:assertion";
inline constexpr std::string_view kNsProtocol = "urn:oasis:names:tc:SAML:2.0:protocol";
inline constexpr std::string_view kNsDSig = "http://www.w3.org/2000/09/xmldsig#";
inline constexpr std::string_view kNsXEnc = "http://www.w3.org/2001/04/xmlenc#";

using Node = _xmlNode*;

// A parsed document; frees itself.
class Document {
 public:
  Document() = default;
  explicit Document(_xmlDoc* doc) : doc_(doc, &FreeDoc) {}
  _xmlDoc* get() const { return doc_.get(); }
  Node Root() const;
  // The document as text (UTF-8, with the XML declaration when asked).
  std::string Serialize(bool declaration = false) const;

 private:
  static void FreeDoc(_xmlDoc* d);
  std::shared_ptr<_xmlDoc> doc_;
};

// Parses a document: no DTD (refused), no entity expansion, no network.
util::Result<Document> Parse(std::string_view text);

// A new document with a root element in a namespace (with its prefix).
Document NewDocument(std::string_view ns, std::string_view prefix, std::string_view name);

// Element navigation: namespace and local name must both match.
bool Is(Node n, std::string_view ns, std::string_view name);
std::vector<Node> Children(Node n, std::string_view ns, std::string_view name);
Node FirstChild(Node n, std::string_view ns, std::string_view name);
std::vector<Node> ElementChildren(Node n);
std::optional<std::string> Attr(Node n, std::string_view name);
std::string Text(Node n);

// Building: a child element in the namespace (declared on the root with the
// prefix), attributes, text.
Node AddChild(Node parent, std::string_view ns, std::string_view prefix, std::string_view name,
              std::string_view text = {});
void SetAttr(Node n, std::string_view name, std::string_view value);

// Registers the attribute "ID" of every element of the document as an XML
// ID; a repeated ID fails (a document with two elements of one ID is never
// trusted).
util::Status RegisterIDs(const Document& doc);

// Signs `element` (which must carry an "ID") with an enveloped signature:
// RSA-SHA256, SHA-256 digest, exclusive canonicalisation (with the
// inclusive-namespace prefix list "ds" when asked), the certificate in
// KeyInfo. The Signature goes after `after` (or first) among the element's
// children.
util::Status SignEnveloped(const Document& doc, Node element, Node after, const std::string& key_pem,
                           const std::string& cert_der, bool inclusive_ds_prefix);

// Checks the Signature child of `element` against each trusted certificate
// (DER) in turn, KeyInfo in the document ignored. The signature must have
// exactly one Reference, to "#" + the element's own ID (registered with
// RegisterIDs), with only the enveloped-signature and canonicalisation
// transforms: a signature over any other element does not vouch for this
// one.
util::Status VerifyEnveloped(const Document& doc, Node element, const std::vector<std::string>& trusted_der);

// Decrypts the EncryptedData child of `encrypted` (an EncryptedAssertion)
// in place: its EncryptedKey (inside the data's KeyInfo or beside it) is
// opened with the RSA key (PEM), the content with that key; the IDs of the
// new content are registered. Returns the first element of the content.
util::Result<Node> DecryptInPlace(const Document& doc, Node encrypted, const std::string& key_pem);

// RSA-SHA256 signature (PKCS #1 v1.5) of `data` with the PEM key.
util::Result<std::string> SignRSASHA256(std::string_view data, const std::string& key_pem);

}  // namespace tavrin::security::providers::samlprovider::xml

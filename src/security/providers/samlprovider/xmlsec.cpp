/*
 * Wraps libxml2 trees and xmlsec operations in value types and status results. Text enters through
 * Parse, or a tree starts in NewDocument; both yield a Document that owns the tree, and Node
 * values are bare pointers into it that must not outlive it. Signatures find their target by its
 * "ID" attribute, so RegisterIDs must run before VerifyEnveloped, while SignEnveloped and
 * DecryptInPlace run it themselves. xmlsec reports errors through a callback that gathers them per
 * thread, and TakeError moves them into the returned failure. SignRSASHA256 stands apart and uses
 * OpenSSL directly.
 */
#include "security/providers/samlprovider/xmlsec.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/valid.h>
#include <libxml/xmlerror.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <xmlsec/crypto.h>
#include <xmlsec/errors.h>
#include <xmlsec/openssl/app.h>
#include <xmlsec/openssl/crypto.h>
#include <xmlsec/templates.h>
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmlenc.h>
#include <xmlsec/xmlsec.h>
#include <xmlsec/xmltree.h>

#include <cstring>
#include <mutex>
#include <stdexcept>

#include "lib/util/gofmt.h"

namespace tavrin::security::providers::samlprovider::xml {

namespace {

// Hands over the pointer alone, so the view must end in a zero byte unless the library call also
// takes a length. Callers copy other views into a std::string first.
const xmlChar* X(std::string_view s) { return reinterpret_cast<const xmlChar*>(s.data()); }
// Null becomes an empty string, since libxml2 can return null for an attribute with an empty
// value.
std::string S(const xmlChar* s) { return s ? reinterpret_cast<const char*>(s) : ""; }

// The last library error of this thread, for error texts.
thread_local std::string lastError;

// One failure can raise several reports on its way up through the library, so they are joined with
// "; ". Object "ctx", no subject, reason 9 and message "m" give "ctx (reason 9): m".
void CollectXmlSecError(const char* file, int line, const char* func, const char* object, const char* subject,
                        int reason, const char* msg) {
  (void)file;
  (void)line;
  (void)func;
  if (!lastError.empty()) lastError += "; ";
  lastError += util::Sprintf("%s%s%s (reason %d)%s%s", object ? object : "", object && subject ? " " : "",
                             subject ? subject : "", reason, msg ? ": " : "", msg ? msg : "");
}

void IgnoreXmlError(void*, const xmlError*) {}

// The order matters: libxml2 first, then the xmlsec core, then its OpenSSL backend. If a step
// throws, call_once leaves the flag unset and the next caller tries again.
void InitOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    xmlInitParser();
    xmlSetStructuredErrorFunc(nullptr, reinterpret_cast<xmlStructuredErrorFunc>(&IgnoreXmlError));
    if (xmlSecInit() < 0) throw std::runtime_error("xmlsec initialisation failed");
    if (xmlSecCheckVersion() != 1) throw std::runtime_error("xmlsec library version mismatch");
    if (xmlSecOpenSSLAppInit(nullptr) < 0 || xmlSecOpenSSLInit() < 0)
      throw std::runtime_error("xmlsec OpenSSL initialisation failed");
    // The callback is shared by the whole process, but it writes to a thread_local string, so
    // errors of parallel operations do not mix.
    xmlSecErrorsSetCallback(&CollectXmlSecError);
  });
}

// Reading also clears the text, so an error already reported cannot turn up in the next one.
std::string TakeError(std::string_view fallback) {
  std::string e = lastError.empty() ? std::string(fallback) : lastError;
  lastError.clear();
  return e;
}

// Owns the context and, through it, the signKey placed in it, so early returns free both. It is
// created without a key manager, which leaves signKey as the key source.
struct DSigCtx {
  xmlSecDSigCtxPtr p = xmlSecDSigCtxCreate(nullptr);
  ~DSigCtx() {
    if (p) xmlSecDSigCtxDestroy(p);
  }
};
struct EncCtx {
  xmlSecEncCtxPtr p = xmlSecEncCtxCreate(nullptr);
  ~EncCtx() {
    if (p) xmlSecEncCtxDestroy(p);
  }
};

// Returns null on failure. The caller owns the key until it is stored in a context. With the
// certificate format the key is the public key of that certificate.
xmlSecKeyPtr LoadKey(const std::string& data, xmlSecKeyDataFormat format) {
  return xmlSecOpenSSLAppKeyLoadMemory(reinterpret_cast<const xmlSecByte*>(data.data()),
                                       static_cast<xmlSecSize>(data.size()), format, nullptr, nullptr, nullptr);
}

// Compares whole URIs. Other transforms, such as XPath or XSLT, could select or rewrite what is
// digested, so that a valid signature would no longer cover the element as it stands.
bool AllowedTransform(std::string_view alg) {
  return alg == "http://www.w3.org/2000/09/xmldsig#enveloped-signature" ||
         alg == "http://www.w3.org/2001/10/xml-exc-c14n#" ||
         alg == "http://www.w3.org/2001/10/xml-exc-c14n#WithComments" ||
         alg == "http://www.w3.org/TR/2001/REC-xml-c14n-20010315" ||
         alg == "http://www.w3.org/TR/2001/REC-xml-c14n-20010315#WithComments";
}

// Siblings are walked by the loop and children by recursion; the shared status ends the loops at
// every level once a duplicate is found.
void RegisterSubtreeIDs(xmlDocPtr doc, xmlNodePtr n, util::Status& st) {
  for (; n && st; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    for (xmlAttrPtr a = n->properties; a; a = a->next) {
      // Only the attribute without a namespace and spelled exactly "ID" counts, the same one that
      // Attr finds for "ID".
      if (a->ns || std::strcmp(reinterpret_cast<const char*>(a->name), "ID") != 0) continue;
      xmlChar* v = xmlNodeListGetString(doc, a->children, 1);
      const std::string id = S(v);
      xmlFree(v);
      xmlAttrPtr known = xmlGetID(doc, X(id));
      // An attribute registered earlier is no duplicate of itself, so registration can be repeated
      // on the same document, as happens after decryption.
      if (known == a) continue;
      if (known || !xmlAddID(nullptr, doc, X(id), a)) {
        st = util::Fail(util::Sprintf("duplicate ID %q", id));
        return;
      }
    }
    RegisterSubtreeIDs(doc, n->children, st);
  }
}

}  // namespace

// A shared_ptr made from a null pointer with a deleter still calls that deleter, hence the test.
void Document::FreeDoc(_xmlDoc* d) {
  if (d) xmlFreeDoc(d);
}

Node Document::Root() const { return doc_ ? xmlDocGetRootElement(doc_.get()) : nullptr; }

std::string Document::Serialize(bool declaration) const {
  if (!doc_) return {};
  if (declaration) {
    xmlChar* buf = nullptr;
    int n = 0;
    xmlDocDumpMemoryEnc(doc_.get(), &buf, &n, "UTF-8");
    std::string out(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
    xmlFree(buf);
    return out;
  }
  // Dumps the root element only, so comments or processing instructions outside it are left out.
  // Formatting is off because added whitespace would change the content that signatures cover.
  xmlBufferPtr b = xmlBufferCreate();
  xmlNodeDump(b, doc_.get(), Root(), 0, 0);
  std::string out(reinterpret_cast<const char*>(xmlBufferContent(b)), static_cast<size_t>(xmlBufferLength(b)));
  xmlBufferFree(b);
  return out;
}

util::Result<Document> Parse(std::string_view text) {
  InitOnce();
  // Drops an error left by earlier work on this thread, so that the message read below belongs to
  // this parse.
  xmlResetLastError();
  xmlDocPtr d = xmlReadMemory(text.data(), static_cast<int>(text.size()), "noname.xml", nullptr,
                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!d) {
    const xmlError* e = xmlGetLastError();
    std::string why = e && e->message ? e->message : "not well-formed";
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    return util::Fail(util::Sprintf("XML syntax error: %s", why));
  }
  // Takes ownership before the checks, so the tree is freed on each refusal below.
  Document doc(d);
  // Even a bare DOCTYPE creates an internal subset, so it is refused here too.
  if (d->intSubset || d->extSubset) return util::Fail("XML document type declarations are not accepted");
  if (!doc.Root()) return util::Fail("XML document has no root element");
  return doc;
}

Document NewDocument(std::string_view ns, std::string_view prefix, std::string_view name) {
  InitOnce();
  xmlDocPtr d = xmlNewDoc(X("1.0"));
  xmlNodePtr root = xmlNewDocNode(d, nullptr, X(std::string(name)), nullptr);
  xmlDocSetRootElement(d, root);
  // The declaration needs an element to live on, so the root is created without a namespace and
  // joined to it afterwards.
  xmlNsPtr n = xmlNewNs(root, X(std::string(ns)), X(std::string(prefix)));
  xmlSetNs(root, n);
  return Document(d);
}

// Compares the namespace address and not the prefix, so "saml:Issuer" and "a:Issuer" are equal
// when both prefixes are bound to the same address.
bool Is(Node n, std::string_view ns, std::string_view name) {
  return n && n->type == XML_ELEMENT_NODE && n->ns && S(n->ns->href) == ns && S(n->name) == name;
}

std::vector<Node> Children(Node n, std::string_view ns, std::string_view name) {
  std::vector<Node> out;
  if (!n) return out;
  for (xmlNodePtr c = n->children; c; c = c->next)
    if (Is(c, ns, name)) out.push_back(c);
  return out;
}

Node FirstChild(Node n, std::string_view ns, std::string_view name) {
  if (!n) return nullptr;
  for (xmlNodePtr c = n->children; c; c = c->next)
    if (Is(c, ns, name)) return c;
  return nullptr;
}

std::vector<Node> ElementChildren(Node n) {
  std::vector<Node> out;
  if (!n) return out;
  for (xmlNodePtr c = n->children; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE) out.push_back(c);
  return out;
}

// An absent attribute gives nullopt and an empty one gives "", so callers that need a value must
// test for both. A null node counts as having no attributes, which lets lookups be chained.
std::optional<std::string> Attr(Node n, std::string_view name) {
  if (!n) return std::nullopt;
  const std::string key(name);
  xmlAttrPtr a = xmlHasNsProp(n, X(key), nullptr);
  if (!a) return std::nullopt;
  xmlChar* v = xmlNodeListGetString(n->doc, a->children, 1);
  std::string out = S(v);
  xmlFree(v);
  return out;
}

// Joins the text of all descendants and skips comments: "x<b>y</b>" gives "xy", and a comment in
// the middle of a value does not cut it short.
std::string Text(Node n) {
  if (!n) return {};
  xmlChar* v = xmlNodeGetContent(n);
  std::string out = S(v);
  xmlFree(v);
  return out;
}

Node AddChild(Node parent, std::string_view ns, std::string_view prefix, std::string_view name, std::string_view text) {
  xmlNodePtr root = xmlDocGetRootElement(parent->doc);
  const std::string ns_s(ns), prefix_s(prefix);
  // A declaration already in scope is reused with its own prefix; the given prefix matters only
  // when none is found.
  xmlNsPtr n = xmlSearchNsByHref(parent->doc, parent, X(ns_s));
  if (!n) n = xmlNewNs(root, X(ns_s), X(prefix_s));
  xmlNodePtr c = xmlNewChild(parent, n, X(std::string(name)), nullptr);
  // Added as literal text, so "&" is escaped on output, whereas the content argument of
  // xmlNewChild would be read for entity references. The length is passed because the view need
  // not end in a zero byte.
  if (!text.empty()) xmlNodeAddContentLen(c, X(text), static_cast<int>(text.size()));
  return c;
}

void SetAttr(Node n, std::string_view name, std::string_view value) {
  xmlSetProp(n, X(std::string(name)), X(std::string(value)));
}

util::Status RegisterIDs(const Document& doc) {
  util::Status st = util::Ok();
  RegisterSubtreeIDs(doc.get(), doc.Root(), st);
  return st;
}

util::Status SignEnveloped(const Document& doc, Node element, Node after, const std::string& key_pem,
                           const std::string& cert_der, bool inclusive_ds_prefix) {
  InitOnce();
  lastError.clear();
  const auto id = Attr(element, "ID");
  if (!id || id->empty()) return util::Fail("element to sign has no ID");
  // The "#ID" reference is resolved through the document's ID table, so the IDs must be known
  // before signing.
  if (auto st = RegisterIDs(doc); !st) return st;
  xmlNodePtr sig = xmlSecTmplSignatureCreateNsPref(doc.get(), xmlSecTransformExclC14NId, xmlSecTransformRsaSha256Id,
                                                   nullptr, X("ds"));
  if (!sig) return util::Fail(TakeError("signature template failed"));
  // The Signature has to be inside the element before it is computed, because the enveloped
  // transform removes the signature found there from the digest. Without `after` it becomes the
  // first child, or the only one in an empty element.
  if (after) {
    xmlAddNextSibling(after, sig);
  } else if (element->children) {
    xmlAddPrevSibling(element->children, sig);
  } else {
    xmlAddChild(element, sig);
  }
  // The ID "_resp1" gives the reference "#_resp1", the form VerifyEnveloped demands.
  const std::string uri = "#" + *id;
  xmlNodePtr ref = xmlSecTmplSignatureAddReference(sig, xmlSecTransformSha256Id, nullptr, X(uri), nullptr);
  xmlNodePtr t1 = ref ? xmlSecTmplReferenceAddTransform(ref, xmlSecTransformEnvelopedId) : nullptr;
  xmlNodePtr t2 = t1 ? xmlSecTmplReferenceAddTransform(ref, xmlSecTransformExclC14NId) : nullptr;
  if (!t2) return util::Fail(TakeError("signature reference failed"));
  if (inclusive_ds_prefix) {
    // The prefix list is set in both places where canonicalisation runs: over SignedInfo and over
    // the signed element.
    if (xmlSecTmplTransformAddC14NInclNamespaces(xmlSecTmplSignatureGetC14NMethodNode(sig), X("ds")) < 0 ||
        xmlSecTmplTransformAddC14NInclNamespaces(t2, X("ds")) < 0)
      return util::Fail(TakeError("inclusive namespaces failed"));
  }
  xmlNodePtr ki = xmlSecTmplSignatureEnsureKeyInfo(sig, nullptr);
  xmlNodePtr x509 = ki ? xmlSecTmplKeyInfoAddX509Data(ki) : nullptr;
  // Adds an empty placeholder, which signing fills with the certificate attached to the key below.
  if (!x509 || !xmlSecTmplX509DataAddCertificate(x509)) return util::Fail(TakeError("key info failed"));
  DSigCtx ctx;
  ctx.p->signKey = LoadKey(key_pem, xmlSecKeyDataFormatPem);
  if (!ctx.p->signKey) return util::Fail(TakeError("signing key unreadable"));
  if (xmlSecOpenSSLAppKeyCertLoadMemory(ctx.p->signKey, reinterpret_cast<const xmlSecByte*>(cert_der.data()),
                                        static_cast<xmlSecSize>(cert_der.size()), xmlSecKeyDataFormatCertDer) < 0)
    return util::Fail(TakeError("signing certificate unreadable"));
  if (xmlSecDSigCtxSign(ctx.p, sig) < 0) return util::Fail(TakeError("signing failed"));
  return util::Ok();
}

util::Status VerifyEnveloped(const Document& doc, Node element, const std::vector<std::string>& trusted_der) {
  InitOnce();
  lastError.clear();
  const auto id = Attr(element, "ID");
  if (!id || id->empty()) return util::Fail("signed element has no ID");
  // The reference is looked up by ID, so the ID must lead to this very element; otherwise the
  // digest could be taken over another one. Without an earlier RegisterIDs the lookup finds
  // nothing and the check fails.
  xmlAttrPtr registered = xmlGetID(doc.get(), X(*id));
  if (!registered || registered->parent != element) return util::Fail("element ID is not registered to it");
  // Looks at direct children only; the signature of a nested assertion does not count for the
  // response around it.
  const auto sigs = Children(element, kNsDSig, "Signature");
  if (sigs.empty()) return util::Fail("missing signature");
  if (sigs.size() > 1) return util::Fail("more than one signature");
  Node sig = sigs.front();
  Node info = FirstChild(sig, kNsDSig, "SignedInfo");
  const auto refs = Children(info, kNsDSig, "Reference");
  // A missing SignedInfo ends here as well, since Children of a null node is empty.
  if (refs.size() != 1) return util::Fail("signature must have exactly one reference");
  if (Attr(refs[0], "URI").value_or("") != "#" + *id)
    return util::Fail("signature reference does not name the signed element");
  for (Node t : Children(FirstChild(refs[0], kNsDSig, "Transforms"), kNsDSig, "Transform")) {
    const auto alg = Attr(t, "Algorithm").value_or("");
    if (!AllowedTransform(alg)) return util::Fail(util::Sprintf("signature transform %q not accepted", alg));
  }
  if (trusted_der.empty()) return util::Fail("no trusted certificate");
  std::string why = "signature verification failed";
  // Each certificate gets a fresh context, as a context holds the state of one run. One success is
  // enough; otherwise the reason from the last certificate is returned.
  for (const auto& der : trusted_der) {
    DSigCtx ctx;
    // Limits references to this document, so verification does not load files or network
    // addresses.
    ctx.p->enabledReferenceUris = xmlSecTransformUriTypeSameDocument;
    // With the key set beforehand xmlsec does not take one from KeyInfo, so the sender cannot
    // supply the key that is checked against.
    ctx.p->signKey = LoadKey(der, xmlSecKeyDataFormatCertDer);
    if (!ctx.p->signKey) {
      why = TakeError("trusted certificate unreadable");
      continue;
    }
    if (xmlSecDSigCtxVerify(ctx.p, sig) < 0) {
      why = TakeError("signature verification failed");
      continue;
    }
    // A wrong signature is not an error of the call: it returns normally and only the status tells
    // the outcome.
    if (ctx.p->status == xmlSecDSigStatusSucceeded) {
      lastError.clear();
      return util::Ok();
    }
    why = "signature does not match";
  }
  return util::Fail(why);
}

util::Result<Node> DecryptInPlace(const Document& doc, Node encrypted, const std::string& key_pem) {
  InitOnce();
  lastError.clear();
  Node data = FirstChild(encrypted, kNsXEnc, "EncryptedData");
  if (!data) return util::Fail("missing EncryptedData");
  // The key inside the data's KeyInfo is preferred; the one beside the data is the fallback.
  Node enc_key = FirstChild(FirstChild(data, kNsDSig, "KeyInfo"), kNsXEnc, "EncryptedKey");
  if (!enc_key) enc_key = FirstChild(encrypted, kNsXEnc, "EncryptedKey");
  if (!enc_key) return util::Fail("missing EncryptedKey");
  const auto alg = Attr(FirstChild(data, kNsXEnc, "EncryptionMethod"), "Algorithm").value_or("");
  xmlSecKeyDataId data_id = nullptr;
  // The URI selects only the key type: one ending in "#aes256-cbc" is read as AES. The cipher
  // itself is taken by xmlsec from the EncryptionMethod.
  if (alg.find("#aes") != std::string::npos || alg.find("xmlenc11#aes") != std::string::npos) {
    data_id = xmlSecOpenSSLKeyDataAesId;
  } else if (alg.ends_with("#tripledes-cbc")) {
    data_id = xmlSecOpenSSLKeyDataDesId;
  } else {
    return util::Fail(util::Sprintf("encryption algorithm %q not supported", alg));
  }

  EncCtx key_ctx;
  key_ctx.p->mode = xmlEncCtxModeEncryptedKey;
  key_ctx.p->encKey = LoadKey(key_pem, xmlSecKeyDataFormatPem);
  if (!key_ctx.p->encKey) return util::Fail(TakeError("decryption key unreadable"));
  // The buffer belongs to key_ctx, which must therefore live until the content key has been read
  // from it.
  xmlSecBufferPtr session = xmlSecEncCtxDecryptToBuffer(key_ctx.p, enc_key);
  if (!session) return util::Fail(util::Sprintf("failed to decrypt the key: %s", TakeError("unknown")));

  EncCtx data_ctx;
  data_ctx.p->encKey = xmlSecKeyReadBuffer(data_id, session);
  if (!data_ctx.p->encKey) return util::Fail(TakeError("transported key unusable"));
  // Saved first, because decryption replaces and frees the data node.
  xmlNodePtr parent = data->parent;
  if (xmlSecEncCtxDecrypt(data_ctx.p, data) < 0 || !data_ctx.p->resultReplaced)
    return util::Fail(util::Sprintf("failed to decrypt the content: %s", TakeError("unknown")));
  // The decrypted elements are new to the ID table. An ID that repeats one already in the document
  // makes the whole decryption fail.
  if (auto st = RegisterIDs(doc); !st) return util::Fail(st.error());
  for (xmlNodePtr c = parent->children; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE && !Is(c, kNsXEnc, "EncryptedKey")) return c;
  return util::Fail("decrypted content holds no element");
}

util::Result<std::string> SignRSASHA256(std::string_view data, const std::string& key_pem) {
  // The BIO reads from key_pem without copying it and is needed only while the key is parsed.
  BIO* bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!key) {
    // Empties this thread's OpenSSL error queue, so a later call does not find this failure in it.
    ERR_clear_error();
    return util::Fail("signing key unreadable");
  }
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  size_t len = 0;
  std::string sig;
  // The call with a null output only asks for the largest signature size; the second call writes
  // the signature.
  bool ok = EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                        reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    // The second call may report fewer bytes than the first, so the string is cut to the length
    // really written.
    sig.resize(len);
  }
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  if (!ok) {
    ERR_clear_error();
    return util::Fail("signing failed");
  }
  return sig;
}

}  // namespace tavrin::security::providers::samlprovider::xml

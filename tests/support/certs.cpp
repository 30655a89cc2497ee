/*
 * Makes short-lived X.509 certificates and their keys as PEM files, using OpenSSL. A TestCa builds
 * its self-signed certificate on construction and keeps it in memory with its key; issue makes a
 * fresh key and certificate for a leaf and signs it with that CA key. Both follow the same steps:
 * newCert fills in the fields, addExt adds the extensions, then the certificate is signed and
 * written. Signing has to follow the extensions because the signature covers them.
 */
#include "support/certs.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

namespace {

EVP_PKEY* newKey() {
    return EVP_EC_gen("P-256");
}

bool isIp(const std::string& host) {
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 ||
           inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

bool addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context lets values be computed: "hash" uses cert's own public key and "keyid:always"
    // the issuer's key identifier, so the key must be set and the CA's identifier added
    // beforehand.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) return false;
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    // X509_add_ext stores a copy, so ext is freed here whether or not adding it worked.
    X509_EXTENSION_free(ext);
    return ok;
}

// A certificate for key named cn, valid between the two offsets from now, not yet signed.
X509* newCert(EVP_PKEY* key, const std::string& cn, long fromSec, long toSec) {
    X509* x = X509_new();
    // The field counts from zero, so 2 means version 3, which extensions require.
    X509_set_version(x, 2);
    unsigned char serial[8];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the serial a positive number that fits in 8 bytes of DER.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
    BN_free(bn);
    X509_gmtime_adj(X509_getm_notBefore(x), fromSec);
    X509_gmtime_adj(X509_getm_notAfter(x), toSec);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    return x;
}

bool writePem(const std::string& path, X509* cert, EVP_PKEY* key) {
    FILE* c = std::fopen((path + ".crt").c_str(), "w");
    if (!c) return false;
    bool ok = PEM_write_X509(c, cert) == 1;
    std::fclose(c);
    FILE* k = std::fopen((path + ".key").c_str(), "w");
    if (!k) return false;
    ok = ok && PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    std::fclose(k);
    return ok;
}

}  // namespace

TestCa::TestCa(std::string dir, std::string name) : dir_(std::move(dir)), name_(std::move(name)) {
    EVP_PKEY* key = newKey();
    if (!key) return;
    X509* ca = newCert(key, "quorel test CA " + name_, -60, 3600);
    X509_set_issuer_name(ca, X509_get_subject_name(ca));
    bool ok = addExt(ca, ca, NID_basic_constraints, "critical,CA:TRUE") &&
              addExt(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign") &&
              addExt(ca, ca, NID_subject_key_identifier, "hash") &&
              X509_sign(ca, key, EVP_sha256()) > 0 && writePem(dir_ + "/" + name_, ca, key);
    if (!ok) {
        X509_free(ca);
        EVP_PKEY_free(key);
        return;
    }
    // The members are set only once everything has worked, so after a failure ok() is false and
    // the destructor frees two nulls.
    key_ = key;
    ca_ = ca;
}

TestCa::~TestCa() {
    X509_free(static_cast<X509*>(ca_));
    EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
}

bool TestCa::issue(const Leaf& leaf) const {
    if (!ok()) return false;
    auto* ca = static_cast<X509*>(ca_);
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(newKey(), EVP_PKEY_free);
    if (!key) return false;
    std::unique_ptr<X509, void (*)(X509*)> x(
        newCert(key.get(), leaf.hosts.empty() ? leaf.name : leaf.hosts[0], leaf.validFromSec,
                leaf.validToSec),
        X509_free);
    X509_set_issuer_name(x.get(), X509_get_subject_name(ca));
    std::string sans;
    // Hosts localhost and other.example give "DNS:localhost,DNS:other.example"; a literal address
    // gets "IP:" instead, as the two are different kinds of name in the extension.
    for (const std::string& h : leaf.hosts) {
        if (!sans.empty()) sans += ",";
        sans += (isIp(h) ? "IP:" : "DNS:") + h;
    }
    bool ok = addExt(x.get(), ca, NID_basic_constraints, "critical,CA:FALSE") &&
              addExt(x.get(), ca, NID_key_usage, "critical,digitalSignature,keyAgreement") &&
              addExt(x.get(), ca, NID_ext_key_usage, leaf.client ? "clientAuth" : "serverAuth") &&
              addExt(x.get(), ca, NID_authority_key_identifier, "keyid:always") &&
              (sans.empty() || addExt(x.get(), ca, NID_subject_alt_name, sans));
    return ok && X509_sign(x.get(), static_cast<EVP_PKEY*>(key_), EVP_sha256()) > 0 &&
           writePem(dir_ + "/" + leaf.name, x.get(), key.get());
}

// A CA that could not be made needs no check of its own, as its issue returns false; the first
// failure ends the chain and leaves the files already written in place.
bool makeTestCerts(const std::string& dir) {
    const std::vector<std::string> here = {"127.0.0.1", "localhost"};
    TestCa ca(dir, "ca");
    TestCa other(dir, "other-ca");
    return ca.issue({"server", here}) && ca.issue({"client", {"quorel"}, -60, 3600, true}) &&
           other.issue({"other-server", here}) && ca.issue({"expired", here, -7200, -3600}) &&
           ca.issue({"elsewhere", {"other.example"}});
}

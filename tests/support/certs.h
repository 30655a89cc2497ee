#pragma once

#include <string>
#include <vector>

// Certificates a test makes for its TLS servers and clients, with the OpenSSL API: elliptic
// curve keys, so that making them takes no time.
class TestCa {
  public:
    // A new CA in dir/<name>.crt and dir/<name>.key, valid for an hour.
    TestCa(std::string dir, std::string name);
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    bool ok() const { return ca_ != nullptr; }
    std::string certPath() const { return dir_ + "/" + name_ + ".crt"; }

    struct Leaf {
        std::string name;                // dir/<name>.crt and dir/<name>.key
        std::vector<std::string> hosts;  // IP addresses and DNS names it holds
        long validFromSec = -60;         // from now; both in the past makes an expired one
        long validToSec = 3600;
        bool client = false;  // for a client rather than a server
    };
    // A certificate signed by this CA; false when it could not be made.
    bool issue(const Leaf& leaf) const;

  private:
    std::string dir_;
    std::string name_;
    void* key_ = nullptr;  // EVP_PKEY
    void* ca_ = nullptr;   // X509
};

// The usual set in dir: ca.crt, server.crt/.key for 127.0.0.1 and localhost, client.crt/.key;
// also other-ca.crt with other-server.crt/.key (the same hosts, another CA), expired.crt/.key
// (expired an hour ago) and elsewhere.crt/.key (for other.example only). False on failure.
bool makeTestCerts(const std::string& dir);

#pragma once

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QSslKey>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class QThread;
class QSslServer;

namespace quorvane::testing {

// A QApplication for the whole test process, made on first use.
void ensureQtApplication();

// An Ed25519 key pair; signatures and the public key in base64.
class SigningKey {
  public:
    SigningKey();
    ~SigningKey();
    std::string publicKeyBase64() const;
    std::string signBase64(const std::string& message) const;

  private:
    void* key_;
};

// A self-signed certificate for 127.0.0.1 (subjectAltName IP) and its key.
struct LoopbackIdentity {
    QSslCertificate certificate;
    QSslKey key;
};
LoopbackIdentity makeLoopbackIdentity();

// One entry of a test archive.
struct TarEntry {
    enum class Kind { File, Directory, Symlink, HardLink, Fifo };
    std::string path;
    Kind kind = Kind::File;
    std::string content;  // file content, or link target
    unsigned mode = 0644;
};
std::string makeTarGz(const std::vector<TarEntry>& entries);

// The entries of a minimal bundle "Quorvane.app" of `version`.
std::vector<TarEntry> bundleEntries(const std::string& version);
std::string infoPlist(const std::string& version, const std::string& publicKey = "",
                      const std::string& feedURL = "");

// An HTTPS server on 127.0.0.1 in its own thread, answering GET requests for
// the paths it was given with their bodies, anything else with 404.
class LoopbackHttpsServer {
  public:
    explicit LoopbackHttpsServer(const LoopbackIdentity& identity);
    ~LoopbackHttpsServer();

    void serve(const std::string& path, QByteArray body);
    std::string url(const std::string& path) const;
    int requestCount() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
    QThread* thread_ = nullptr;
    quint16 port_ = 0;
};

}  // namespace quorvane::testing

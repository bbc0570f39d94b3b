/*
 * Helpers for the update tests: a process-wide Qt application, an Ed25519 signing key, a
 * self-signed loopback TLS identity, in-memory tar.gz archives of a minimal app bundle with its
 * Info.plist, and an HTTPS server on 127.0.0.1. The server runs its own event loop on a separate
 * thread. It shares a mutex-guarded map from path to body with the test thread, so tests call
 * serve before a request arrives and read requestCount afterwards. The server's constructor takes
 * an identity from makeLoopbackIdentity and copies it into the thread's function.
 */
#include "App/Updates/UpdateTestSupport.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <QApplication>
#include <QEventLoop>
#include <QSslConfiguration>
#include <QSslServer>
#include <QSslSocket>
#include <QThread>

#include <future>
#include <memory>
#include <stdexcept>

namespace quorvane::testing {

// Creates the application at most once per process. argc and argv are static because QApplication
// keeps referring to them for as long as it lives.
void ensureQtApplication() {
    if (QCoreApplication::instance() == nullptr) {
        static int argc = 1;
        static char name[] = "tests";
        static char* argv[] = {name, nullptr};
        new QApplication(argc, argv);
    }
}

// Each object generates a fresh random key pair, so two SigningKey instances give different
// signatures. A null result from key generation becomes an exception.
SigningKey::SigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
    if (key_ == nullptr) {
        throw std::runtime_error("no Ed25519 key");
    }
}

SigningKey::~SigningKey() {
    EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
}

// A raw Ed25519 public key is 32 bytes; the size reported back is what gets base64-encoded.
std::string SigningKey::publicKeyBase64() const {
    unsigned char raw[32];
    std::size_t size = sizeof raw;
    EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(key_), raw, &size);
    return QByteArray(reinterpret_cast<const char*>(raw), static_cast<qsizetype>(size))
        .toBase64()
        .toStdString();
}

// Ed25519 signs in one pass with no separate digest, hence the null digest in the init call and a
// single DigestSign call. The signature buffer holds the 64-byte result.
std::string SigningKey::signBase64(const std::string& message) const {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    unsigned char signature[64];
    std::size_t size = sizeof signature;
    EVP_DigestSignInit(context, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_));
    EVP_DigestSign(context, signature, &size, reinterpret_cast<const unsigned char*>(message.data()),
                   message.size());
    EVP_MD_CTX_free(context);
    return QByteArray(reinterpret_cast<const char*>(signature), static_cast<qsizetype>(size))
        .toBase64()
        .toStdString();
}

namespace {

// Takes ownership of the memory BIO. Its bytes are copied into the QByteArray before the BIO is
// freed, because the data pointer belongs to the BIO.
QByteArray drain(BIO* bio) {
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    QByteArray bytes(data, size);
    BIO_free(bio);
    return bytes;
}

}  // namespace

LoopbackIdentity makeLoopbackIdentity() {
    ensureQtApplication();  // the TLS backend loads with the first certificate
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* certificate = X509_new();
    // The value 2 selects an X.509 v3 certificate, which can carry the extension added below.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    // Valid from one hour before now until one day after, so a small clock difference cannot make
    // it not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                               -1, -1, 0);
    // Issuer equals subject because the certificate is signed with its own key.
    X509_set_issuer_name(certificate, name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    // The IP subjectAltName is what lets a client match this certificate to URLs on 127.0.0.1.
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "IP:127.0.0.1");
    X509_add_ext(certificate, san, -1);
    X509_EXTENSION_free(san);
    X509_sign(certificate, key, EVP_sha256());

    BIO* certificateBio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(certificateBio, certificate);
    BIO* keyBio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(keyBio, key, nullptr, nullptr, 0, nullptr, nullptr);
    // Certificate and key go out as PEM bytes and are parsed back by Qt. After that the OpenSSL
    // objects are no longer needed and are freed.
    LoopbackIdentity identity{QSslCertificate(drain(certificateBio), QSsl::Pem),
                              QSslKey(drain(keyBio), QSsl::Ec, QSsl::Pem)};
    X509_free(certificate);
    EVP_PKEY_free(key);
    return identity;
}

std::string makeTarGz(const std::vector<TarEntry>& entries) {
    // The archive is written into a fixed buffer of 4 << 20 = 4,194,304 bytes. It is then trimmed
    // to the byte count libarchive reports in used.
    std::string buffer(4 << 20, '\0');
    std::size_t used = 0;
    archive* writer = archive_write_new();
    archive_write_add_filter_gzip(writer);
    // A gzip filter over the restricted pax tar format produces a .tar.gz.
    archive_write_set_format_pax_restricted(writer);
    archive_write_open_memory(writer, buffer.data(), buffer.size(), &used);
    for (const TarEntry& item : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, item.path.c_str());
        archive_entry_set_perm(entry, item.mode);
        switch (item.kind) {
            case TarEntry::Kind::File:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_size(entry, static_cast<la_int64_t>(item.content.size()));
                break;
            case TarEntry::Kind::Directory:
                archive_entry_set_filetype(entry, AE_IFDIR);
                break;
            case TarEntry::Kind::Symlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, item.content.c_str());
                break;
            // A hard link is typed as a regular file with a link target. Because its kind is not
            // File, no data is written for it below.
            case TarEntry::Kind::HardLink:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_hardlink(entry, item.content.c_str());
                break;
            case TarEntry::Kind::Fifo:
                archive_entry_set_filetype(entry, AE_IFIFO);
                break;
        }
        archive_write_header(writer, entry);
        // Only regular files carry a body, matching the size set in their header.
        if (item.kind == TarEntry::Kind::File) {
            archive_write_data(writer, item.content.data(), item.content.size());
        }
        archive_entry_free(entry);
    }
    archive_write_close(writer);
    archive_write_free(writer);
    // After close, used holds the number of bytes written, so the unused zero tail is cut off.
    buffer.resize(used);
    return buffer;
}

// Version "5" gives CFBundleShortVersionString "5.0" and CFBundleVersion "5". The key and feed URL
// are inserted as they are, with no XML escaping.
std::string infoPlist(const std::string& version, const std::string& publicKey, const std::string& feedURL) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleShortVersionString</key><string>" +
           version + ".0</string><key>CFBundleVersion</key><string>" + version +
           "</string><key>QuorvaneUpdatePublicKey</key><string>" + publicKey +
           "</string><key>QuorvaneUpdateFeedURL</key><string>" + feedURL + "</string></dict></plist>\n";
}

// The executable is a shell script that exits 0. Info.plist carries the version but no key or feed
// URL.
std::vector<TarEntry> bundleEntries(const std::string& version) {
    using Kind = TarEntry::Kind;
    return {
        {"Quorvane.app/", Kind::Directory, "", 0755},
        {"Quorvane.app/Contents/", Kind::Directory, "", 0755},
        {"Quorvane.app/Contents/MacOS/", Kind::Directory, "", 0755},
        {"Quorvane.app/Contents/MacOS/Quorvane", Kind::File, "#!/bin/sh\nexit 0\n", 0755},
        {"Quorvane.app/Contents/Info.plist", Kind::File, infoPlist(version), 0644},
    };
}

// Used by the test thread through serve and requestCount and by the server thread through answer;
// each of those accesses takes the mutex.
struct LoopbackHttpsServer::State {
    std::mutex mutex;
    std::map<std::string, QByteArray> bodies;
    int requests = 0;
};

namespace {

// A request can arrive across several readyRead signals, so bytes are collected in a socket
// property until the blank line that ends the headers. The path is then taken from the request
// line and answered once, and the connection is closed. The method is not checked and any request
// body is ignored.
void answer(QTcpSocket* socket, const std::shared_ptr<LoopbackHttpsServer::State>& state) {
    QByteArray request = socket->property("request").toByteArray() + socket->readAll();
    socket->setProperty("request", request);
    if (!request.contains("\r\n\r\n")) {
        return;
    }
    // For "GET /feed.json HTTP/1.1" the second field is "/feed.json". A request line with fewer
    // than two fields gives "", which matches nothing and gets a 404.
    QList<QByteArray> line = request.left(request.indexOf("\r\n")).split(' ');
    std::string path = line.size() >= 2 ? line[1].toStdString() : "";
    QByteArray body;
    bool found = false;
    {
        std::lock_guard guard(state->mutex);
        // Each complete request is counted, whether it is found or not.
        ++state->requests;
        auto it = state->bodies.find(path);
        if (it != state->bodies.end()) {
            body = it->second;
            found = true;
        }
    }
    QByteArray head = found ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n";
    head += "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n";
    socket->write(head + body);
    socket->disconnectFromHost();
}

}  // namespace

LoopbackHttpsServer::LoopbackHttpsServer(const LoopbackIdentity& identity)
    : state_(std::make_shared<State>()) {
    // The promise carries the listening port back to the constructor, which blocks on the future
    // until it is set.
    auto listening = std::make_shared<std::promise<quint16>>();
    auto port = listening->get_future();
    // The server lives in the thread's own function, so that only the
    // thread's start and the promise hand anything over: both are seen by
    // the race check, where a call queued to the thread would be ordered by
    // Qt's own lock alone.
    thread_ = QThread::create([identity, state = state_, listening] {
        QSslServer server;
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setLocalCertificate(identity.certificate);
        tls.setPrivateKey(identity.key);
        tls.setPeerVerifyMode(QSslSocket::VerifyNone);
        server.setSslConfiguration(tls);
        // Bytes may already be buffered when a connection is taken, and they would raise no
        // readyRead for the slot connected here. Such sockets are answered at once.
        QObject::connect(&server, &QTcpServer::pendingConnectionAvailable, &server, [&server, state] {
            while (QTcpSocket* socket = server.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, state] { answer(socket, state); });
                // deleteLater on disconnect frees each socket on this thread once the reply has
                // gone out.
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
                if (socket->bytesAvailable() > 0) {
                    answer(socket, state);
                }
            }
        });
        // Port 0 lets the system choose a free port, which serverPort reports afterwards.
        server.listen(QHostAddress::LocalHost, 0);
        listening->set_value(server.serverPort());
        // Runs until the destructor quits the thread.
        QEventLoop loop;
        loop.exec();
    });
    thread_->start();
    // Blocks until the server thread has started listening and published its port.
    port_ = port.get();
}

LoopbackHttpsServer::~LoopbackHttpsServer() {
    // quit ends the thread's event loop and wait joins the thread. Only then is the thread object
    // deleted, so the server is destroyed on its own thread first.
    thread_->quit();
    thread_->wait();
    delete thread_;
}

// Replaces any earlier body for the same path; later requests get the new one.
void LoopbackHttpsServer::serve(const std::string& path, QByteArray body) {
    std::lock_guard guard(state_->mutex);
    state_->bodies[path] = std::move(body);
}

// The port is fixed once construction has finished.
std::string LoopbackHttpsServer::url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
}

int LoopbackHttpsServer::requestCount() const {
    std::lock_guard guard(state_->mutex);
    return state_->requests;
}

}  // namespace quorvane::testing

// The model cache: lookup without the network, and the fetch over HTTPS against a local server with
// a certificate authority of the test's own (good file, redirect, wrong checksum, cut connection,
// untrusted certificate, cancellation).
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QThread>
#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "core/audio/audio_io.h"
#include "core/recognition/model_cache.h"
#include "core/recognition/model_cache_internal.h"
#include "support/test_support.h"

using namespace hakowake;
using hakowake::test::TempDirTest;

namespace {

// Drives the lookup and download functions against an HTTPS server inside the test process, so the
// bytes, pins and certificates on both ends are known. The fixture makes the certificates once for
// the suite and points XDG_CACHE_HOME into the temporary folder of the running test. A download
// test starts an HttpsServer with its files, takes DownloadSettings from trusting(), makes the
// call and checks the folder, the exception or the request count. The server needs its own thread
// and event loop because a download call blocks the test thread until it ends.
QCoreApplication& application() {
    // QCoreApplication keeps referring to argc and argv for as long as it lives, so they are
    // static like the application itself.
    static int argc = 1;
    static char name[] = "test_model_cache";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

QByteArray sha256_hex(const QByteArray& bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

// The ASSERT macros return from the function they stand in, so this helper has to return void. The
// arguments are bare file names, which the working directory places in dir.
void run_openssl(const QStringList& args, const QString& dir) {
    QProcess p;
    p.setWorkingDirectory(dir);
    p.start("openssl", args);
    ASSERT_TRUE(p.waitForFinished(30000));
    ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
}

// A certificate authority and a server certificate for 127.0.0.1 signed by it, made with openssl.
struct TestCertificates {
    QSslCertificate ca;
    QSslCertificate server;
    QSslKey server_key;
};

// The three openssl calls build on each other's files in dir: the authority's key and self-signed
// certificate, the server's key and signing request, then the certificate signed from that
// request.
TestCertificates make_certificates(const QString& dir) {
    TestCertificates c;
    // Both keys are new P-256 keys. -nodes leaves them unencrypted, so openssl asks for no
    // passphrase and QSslKey reads the file without one.
    const QStringList ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    run_openssl(
        QStringList{"req", "-x509"} + ec +
            QStringList{"-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Hakowake test CA", "-addext",
                        "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=keyCertSign,cRLSign"},
        dir);
    run_openssl(
        QStringList{"req"} + ec + QStringList{"-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"},
        dir);
    // A client compares the host in the URL with subjectAltName, so the IP entry is needed for a
    // connection by number. The file has to exist before the signing call, which reads it.
    hakowake::test::write_file(QDir(dir).filePath("ext.cnf"),
                               "basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n"
                               "extendedKeyUsage=serverAuth\n");
    run_openssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
                 "server.pem", "-days", "2", "-extfile", "ext.cnf"},
                dir);
    c.ca = QSslCertificate(hakowake::test::read_file(QDir(dir).filePath("ca.pem")));
    c.server = QSslCertificate(hakowake::test::read_file(QDir(dir).filePath("server.pem")));
    c.server_key = QSslKey(hakowake::test::read_file(QDir(dir).filePath("server.key")), QSsl::Ec);
    return c;
}

// An HTTPS server on its own thread. Paths: /ok/NAME serves files[NAME]; /moved/NAME redirects to
// /ok/NAME; /cut/NAME promises the whole file but sends half and hangs up; /stall/NAME sends
// half and then nothing; anything else is 404.
class HttpsServer {
public:
    HttpsServer(const TestCertificates& certs, std::map<QString, QByteArray> files) : files_(std::move(files)) {
        std::promise<quint16> port;
        auto port_ready = port.get_future();
        // certs is copied into the thread, while port is taken by reference; that holds because
        // the constructor waits for its value. The server and the loop are created inside the
        // lambda so that they belong to this thread, where serve() and its handlers then run.
        thread_.reset(QThread::create([this, certs, &port] {
            QSslServer server;
            QSslConfiguration config = QSslConfiguration::defaultConfiguration();
            config.setLocalCertificate(certs.server);
            config.setPrivateKey(certs.server_key);
            config.setPeerVerifyMode(QSslSocket::VerifyNone);
            server.setSslConfiguration(config);
            QObject::connect(&server, &QTcpServer::pendingConnectionAvailable, &server, [&] {
                while (QTcpSocket* socket = server.nextPendingConnection()) serve(socket);
            });
            server.listen(QHostAddress::LocalHost);
            QEventLoop loop;
            // Set before the promise is fulfilled: the constructor's wait on the future then also
            // guarantees that the destructor sees the pointer.
            loop_ = &loop;
            port.set_value(server.serverPort());
            loop.exec();
        }));
        thread_->start();
        port_ = port_ready.get();
    }
    ~HttpsServer() {
        // The loop lives in the server thread, so quit is queued to it. If exec has not begun yet,
        // the queued quit is still carried out, where a direct call would be lost. The wait ends
        // the server and its sockets before files_ and requests_ go, which the handlers use.
        QMetaObject::invokeMethod(loop_, &QEventLoop::quit, Qt::QueuedConnection);
        thread_->wait();
    }
    // arg fills only %1; {size} and {file} stay for the download code to replace. With tiny and
    // model.bin the path becomes /ok/tiny/model.bin, of which serve() uses the first and last
    // part.
    QString repository() const { return QString("https://127.0.0.1:%1/ok/{size}/{file}").arg(port_); }
    QString url(const QString& route, const QString& name) const {
        return QString("https://127.0.0.1:%1/%2/%3").arg(port_).arg(route, name);
    }
    int requests() const { return requests_.load(); }

private:
    void serve(QTcpSocket* socket) {
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
            buffer->append(socket->readAll());
            if (!buffer->contains("\r\n\r\n")) return;
            // Counted before the lookup, so a 404 counts too and a followed redirection counts
            // twice.
            ++requests_;
            // "GET /ok/tiny/model.bin HTTP/1.1" splits at the spaces and its path at the slashes:
            // route is ok, name is model.bin, tiny is ignored. value() gives an empty string for a
            // part that is not there, so a malformed line ends in the 404.
            const QList<QByteArray> line = buffer->left(buffer->indexOf("\r\n")).split(' ');
            const QStringList parts = QString::fromUtf8(line.value(1)).split('/', Qt::SkipEmptyParts);
            const QString route = parts.value(0);
            const QString name = parts.value(parts.size() - 1);
            const auto file = files_.find(name);
            // With a single part, as in /model.bin, route and name would be the same word; that is
            // a 404 even for a known file.
            if (file == files_.end() || parts.size() < 2) {
                socket->write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                socket->disconnectFromHost();
                return;
            }
            const QByteArray& body = file->second;
            if (route == "moved") {
                socket->write("HTTP/1.1 302 Found\r\nLocation: /ok/" + name.toUtf8() +
                              "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                socket->disconnectFromHost();
                return;
            }
            // Each remaining route announces the full length, which is how a client can tell that
            // the half sent for cut or stall is not the whole file.
            socket->write(
                "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n"
                "Content-Length: " +
                QByteArray::number(body.size()) + "\r\n\r\n");
            if (route == "ok") {
                socket->write(body);
                socket->disconnectFromHost();
            } else if (route == "cut") {
                socket->write(body.left(body.size() / 2));
                // abort() throws away what is still buffered, so the half is pushed out first.
                socket->flush();
                socket->abort();
            } else {  // stall
                // Reached by every other route with a known file name, not only by stall; the
                // client then waits until its own timeout or a cancel.
                socket->write(body.left(body.size() / 2));
            }
        });
    }

    // Filled before the thread starts and only read after that, so it needs no lock.
    std::map<QString, QByteArray> files_;
    std::unique_ptr<QThread> thread_;
    QEventLoop* loop_ = nullptr;
    quint16 port_ = 0;
    std::atomic<int> requests_{0};
};

class ModelCacheTest : public TempDirTest {
protected:
    static void SetUpTestSuite() {
        application();
        certs_dir_ = std::make_unique<QTemporaryDir>();
        certs_ = make_certificates(certs_dir_->path());
    }
    static void TearDownTestSuite() { certs_dir_.reset(); }

    void SetUp() override {
        saved_cache_home_ = qgetenv("XDG_CACHE_HOME");
        qputenv("XDG_CACHE_HOME", path("cache").toUtf8());
    }
    void TearDown() override {
        qputenv("XDG_CACHE_HOME", saved_cache_home_);
        // Done after every test, also those that set no source: the one set below refers to a
        // local variable of its test and must not be used after it.
        detail::set_model_source_for_tests(std::nullopt);
    }

    detail::DownloadSettings trusting(const HttpsServer& server) const {
        detail::DownloadSettings s;
        s.repository = server.repository();
        s.extra_ca_certificates = {certs_.ca};
        s.transfer_timeout_ms = 5000;
        return s;
    }

    static inline std::unique_ptr<QTemporaryDir> certs_dir_;
    static inline TestCertificates certs_;
    QByteArray saved_cache_home_;
};

TEST_F(ModelCacheTest, CacheFolderIsPerUserAndLookupNeedsEveryFile) {
    EXPECT_EQ(model_cache_dir("small"), path("cache") + "/hakowake/models/whisper-small");
    const QString dir = model_cache_dir("base");
    EXPECT_EQ(find_cached_model("base"), std::nullopt);  // no folder at all
    hakowake::test::write_file(dir + "/config.json", "{}");
    hakowake::test::write_file(dir + "/model.bin", "x");
    EXPECT_EQ(find_cached_model("base"), std::nullopt);  // no vocabulary yet
    hakowake::test::write_file(dir + "/.tmp_vocabulary.txt", "half");
    EXPECT_EQ(find_cached_model("base"), std::nullopt);  // an unfinished transfer does not count
    // One of the three is enough. Each is removed before the next is written, so each is tried
    // alone.
    for (const char* vocabulary : {"vocabulary.txt", "vocabulary.json", "tokenizer.json"}) {
        const QString file = dir + "/" + QString::fromLatin1(vocabulary);
        hakowake::test::write_file(file, "[]");
        EXPECT_EQ(find_cached_model("base"), std::optional<QString>(dir)) << vocabulary;
        QFile::remove(file);
    }
    EXPECT_EQ(find_cached_model("small"), std::nullopt);  // sizes do not share a folder
}

TEST_F(ModelCacheTest, TheDefaultModelIsPinnedWholeAndItsShippedFilesMatchTheirPins) {
    // Every file of the product's default model has a checksum, so a first run can fetch it; the files
    // the program ships instead of fetching lie in this build's resource folder with exactly the
    // pinned content (a build that lost or changed them would only fail on a user's first run).
    const auto small = detail::pinned_model_files("small");
    std::vector<QString> names;
    for (const auto& f : small) {
        names.push_back(f.name);
        EXPECT_EQ(f.sha256.size(), 64) << f.name.toStdString();
        EXPECT_EQ(f.sha256, f.sha256.toLower());
        if (!f.bundled) continue;
        const QString shipped = detail::bundled_model_file("small", f.name);
        EXPECT_EQ(sha256_hex(hakowake::test::read_file(shipped)), f.sha256) << shipped.toStdString();
    }
    EXPECT_EQ(names, (std::vector<QString>{"config.json", "model.bin", "tokenizer.json", "vocabulary.json"}));
    EXPECT_TRUE(detail::pinned_model_files("no-such-size").empty());
    EXPECT_EQ(detail::model_file_url(detail::default_download_settings().repository, "small", "model.bin").toString(),
              "https://huggingface.co/Systran/faster-whisper-small/resolve/main/model.bin");
}

TEST_F(ModelCacheTest, ShippedFilesAreCheckedAndInstalledWithoutATransfer) {
    const QByteArray config = "{\"alignment_heads\": [[1, 2]]}";
    const QByteArray weights(50000, 'w');
    const HttpsServer server(certs_, {{"model.bin", weights}});
    hakowake::test::write_file(path("res") + "/models/whisper-tiny/config.json", config);
    set_resource_dir_override(path("res"));
    struct Restore {
        ~Restore() { set_resource_dir_override({}); }
    } restore;

    // A shipped file that does not match its pin is found before anything is fetched.
    const std::vector<detail::PinnedModelFile> damaged = {{"config.json", sha256_hex("other"), true},
                                                          {"model.bin", sha256_hex(weights)}};
    // The pin of config.json is the checksum of another text while that of model.bin is right, so
    // the refusal can only come from the shipped file. A request count of 0 shows that it comes
    // first.
    EXPECT_THROW(detail::download_model_files(path("d"), "tiny", damaged, trusting(server)), OperationFailure);
    EXPECT_EQ(server.requests(), 0);
    EXPECT_TRUE(QDir(path("d")).entryList(QDir::Files | QDir::Hidden).isEmpty());

    const std::vector<detail::PinnedModelFile> table = {{"config.json", sha256_hex(config), true},
                                                        {"model.bin", sha256_hex(weights)}};
    detail::download_model_files(path("m"), "tiny", table, trusting(server));
    EXPECT_EQ(server.requests(), 1);  // only the weights travel
    EXPECT_EQ(hakowake::test::read_file(path("m") + "/config.json"), config);
    EXPECT_EQ(hakowake::test::read_file(path("m") + "/model.bin"), weights);
    EXPECT_TRUE(QDir(path("m")).entryList({".tmp_*"}, QDir::Files | QDir::Hidden).isEmpty());
}

TEST_F(ModelCacheTest, TransfersTable) {
    QByteArray big(3 * 1024 * 1024 + 17, '\0');
    // The bytes vary (0, 221, 187 for the first three), so a lost or displaced piece changes the
    // content. The product reaches about 24.9 billion, more than 32 bits hold.
    for (qsizetype i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
    const HttpsServer server(certs_, {{"model.bin", big}});
    struct Case {
        const char* name;
        QString route;
        QByteArray sha256;
        bool trust_test_ca;
        bool succeeds;
        const char* says = "";  // a part of the failure's text
    };
    // A cut and a stalled transfer share one expected text (cannot be fetched); the wrong
    // checksum, the certificate, the 404 and the absent pin must each be recognisable from the
    // message.
    const std::vector<Case> cases = {
        {"good file", "ok", sha256_hex(big), true, true},
        {"followed redirection", "moved", sha256_hex(big), true, true},
        {"wrong checksum", "ok", sha256_hex("something else"), true, false, "SHA-256"},
        {"cut connection", "cut", sha256_hex(big), true, false, "を取得できません"},
        {"no answer after half", "stall", sha256_hex(big), true, false, "を取得できません"},
        {"untrusted certificate", "ok", sha256_hex(big), false, false, "SSL"},
        {"not there", "ok-missing", sha256_hex(big), true, false, "Not Found"},
        {"checksum not pinned", "ok", {}, true, false, "チェックサムが登録されていない"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString folder = path(QString::fromUtf8(c.name));
        const QString target = folder + "/model.bin";
        detail::DownloadSettings settings = trusting(server);
        if (!c.trust_test_ca) settings.extra_ca_certificates.clear();
        settings.transfer_timeout_ms = 1500;
        // The server looks up the name before the route, so the 404 needs a name it does not have;
        // model.bin under an unknown route would stall.
        const QUrl url(server.url(c.route, c.route == "ok-missing" ? "other.bin" : "model.bin"));
        if (c.succeeds) {
            detail::download_file(url, target, c.sha256, settings);
            EXPECT_EQ(hakowake::test::read_file(target), big);
        } else {
            try {
                detail::download_file(url, target, c.sha256, settings);
                // Not FAIL(), which would leave the test and skip the cases after this one.
                ADD_FAILURE() << "no failure";
            } catch (const OperationFailure& e) {
                EXPECT_TRUE(e.message().contains(QString::fromUtf8(c.says))) << e.message().toStdString();
            }
            EXPECT_FALSE(QFileInfo::exists(target));
        }
        EXPECT_TRUE(hakowake::test::entries_with_prefix(folder, ".tmp_").isEmpty());
    }
}

TEST_F(ModelCacheTest, WrongFileSaysWhatItGotAndNothingIsKept) {
    const HttpsServer server(certs_, {{"config.json", "{\"tampered\": true}"}});
    try {
        detail::download_file(QUrl(server.url("ok", "config.json")), path("m/config.json"), sha256_hex("{}"),
                              trusting(server));
        FAIL();
    } catch (const OperationFailure& e) {
        EXPECT_TRUE(e.message().contains("config.json")) << e.message().toStdString();
        EXPECT_TRUE(e.message().contains(QString::fromLatin1(sha256_hex("{\"tampered\": true}"))));
    }
    // A folder that was never made lists as empty too, so both are accepted.
    EXPECT_TRUE(QDir(path("m")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
}

TEST_F(ModelCacheTest, WholeModelFetchesOnlyWhatIsMissingAndRefusesUnpinnedFirst) {
    const std::map<QString, QByteArray> files = {
        {"config.json", "{\"a\": 1}"}, {"model.bin", QByteArray(100000, 'm')}, {"vocabulary.txt", "x\ny\n"}};
    const HttpsServer server(certs_, files);
    std::vector<detail::PinnedModelFile> table;
    table.reserve(files.size());
    for (const auto& [name, body] : files) table.push_back({name, sha256_hex(body)});
    // download_model takes only a size here, so the server and the pins come in through this hook.
    // The lambda refers to the local table, which has to outlive the calls below.
    detail::set_model_source_for_tests(detail::ModelSource{trusting(server), [&](const QString&) { return table; }});

    // One file without a checksum: refused before any transfer.
    auto unpinned = table;
    // The table follows the map's name order, so index 1 is model.bin. config.json before it has a
    // good pin and still nothing is requested: the pins are looked at before the first transfer.
    unpinned[1].sha256.clear();
    EXPECT_THROW(detail::download_model_files(path("x"), "tiny", unpinned, trusting(server)), OperationFailure);
    EXPECT_EQ(server.requests(), 0);

    hakowake::test::write_file(model_cache_dir("tiny") + "/config.json", files.at("config.json"));
    EXPECT_EQ(find_cached_model("tiny"), std::nullopt);
    EXPECT_EQ(download_model("tiny"), model_cache_dir("tiny"));
    EXPECT_EQ(server.requests(), 2);  // config.json was there already
    EXPECT_EQ(find_cached_model("tiny"), std::optional<QString>(model_cache_dir("tiny")));
    for (const auto& [name, body] : files)
        EXPECT_EQ(hakowake::test::read_file(model_cache_dir("tiny") + "/" + name), body);
}

TEST_F(ModelCacheTest, CancelStopsATransferThatHangs) {
    const QByteArray body(200000, 'z');
    const HttpsServer server(certs_, {{"model.bin", body}});
    detail::DownloadSettings settings = trusting(server);
    // Far above the 3 seconds allowed below, so that only the cancellation can end the call in
    // time.
    settings.transfer_timeout_ms = 60000;
    CancelEvent cancel;
    // download_file blocks this thread, so the cancel has to come from another. Half a second
    // leaves the transfer time to reach the stall.
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        cancel.set();
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(detail::download_file(QUrl(server.url("stall", "model.bin")), path("c/model.bin"), sha256_hex(body),
                                       settings, &cancel),
                 ProcessCancelled);
    // A thread must be joined before it is destroyed. EXPECT_THROW catches whatever the call
    // throws, so this line is reached either way.
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    EXPECT_TRUE(QDir(path("c")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
}

}  // namespace

// The update check: version comparison, the document's form, and fetching over HTTPS from a local
// server with a certificate of its own (untrusted: no notice; trusted for the test: the notice).
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTest>
#include <future>

#include "core/version_check.h"
#include "gui/widgets.h"
#include "gui_test_support.h"

namespace hakowake::test {
namespace {

TEST(IsNewer, ComparesIntegersFromTheLeft) {
    struct Case {
        const char* remote;
        const char* current;
        bool newer;
    };
    const Case cases[] = {
        {"1.5.1", "1.5.1", false}, {"1.5.2", "1.5.1", true},   {"1.10.0", "1.5.1", true},
        {"1.5", "1.5.1", false},   {"1.5.1.0", "1.5.1", true}, {"1.6.0-beta", "1.5.1", false},
        {"1..6", "1.5.1", false},  {" 1.6.0 ", "1.5.1", true}, {"1. 6 .0", "1.5.1", true},
        {"+2", "1.5.1", true},     {"", "1.5.1", false},       {"1.6", "x", false},
        {"0.9.9", "1.5.1", false}, {"2", "1.99.99", true},     {"1.5.1", "1.5.1.0", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_newer(QString::fromUtf8(c.remote), QString::fromUtf8(c.current)), c.newer) << c.remote;
    EXPECT_EQ(program_version(), QStringLiteral("1.5.1"));
    EXPECT_TRUE(is_newer(QStringLiteral("1.5.2")));
}

TEST(VersionDocument, TakesOnlyAnObjectWithTwoStrings) {
    using detail::read_version_document;
    EXPECT_EQ(read_version_document(R"({"version": "1.6.0", "url": "https://e.example/n", "x": 1})"),
              (LatestVersion{"1.6.0", "https://e.example/n"}));
    for (const QByteArray& bad :
         {QByteArray("<html>not json</html>"), QByteArray(R"(["1.6.0"])"), QByteArray(R"({"version": "1.6.0"})"),
          QByteArray(R"({"version": 1.6, "url": "https://e.example/"})"),
          QByteArray("{\"version\": \"1.6\xff\", "
                     "\"url\": \"u\"}"),
          QByteArray()})
        EXPECT_FALSE(read_version_document(bad).has_value()) << bad.toStdString();
}

// A one-page HTTPS server on 127.0.0.1 with a certificate made for the test.
class HttpsServer {
public:
    explicit HttpsServer(const QString& folder) {
        const QString key_path = folder + QStringLiteral("/key.pem"), cert_path = folder + QStringLiteral("/cert.pem");
        QProcess openssl;
        openssl.start(QStringLiteral("openssl"),
                      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                       key_path, "-out", cert_path, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                       "subjectAltName=IP:127.0.0.1,DNS:localhost", "-addext", "basicConstraints=critical,CA:TRUE"});
        EXPECT_TRUE(openssl.waitForFinished(30000));
        EXPECT_EQ(openssl.exitCode(), 0) << openssl.readAllStandardError().toStdString();
        certificate = QSslCertificate::fromPath(cert_path).value(0);
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.setLocalCertificate(certificate);
        config.setPrivateKey(QSslKey(read_file(key_path), QSsl::Ec));
        config.setPeerVerifyMode(QSslSocket::VerifyNone);
        server.setSslConfiguration(config);
        EXPECT_TRUE(server.listen(QHostAddress::LocalHost));
        QObject::connect(&server, &QTcpServer::pendingConnectionAvailable, [this] {
            while (QTcpSocket* socket = server.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    request += socket->readAll();
                    if (!request.contains("\r\n\r\n")) return;
                    const QByteArray first_line = request.left(request.indexOf("\r\n"));
                    request.clear();
                    ++requests;
                    if (silent) return;  // never answers
                    QByteArray status = "200 OK", body = this->body, extra;
                    if (first_line.contains("/old")) {
                        status = "302 Found";
                        extra = "Location: " + url("/version.json").toUtf8() + "\r\n";
                        body.clear();
                    } else if (!first_line.contains("/version.json")) {
                        status = "404 Not Found";
                        body = "missing";
                    }
                    socket->write("HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
                                  QByteArray::number(body.size()) + "\r\n" + extra + "Connection: close\r\n\r\n" +
                                  body);
                    socket->disconnectFromHost();
                });
            }
        });
        QObject::connect(&server, &QSslServer::startedEncryptionHandshake, [this](QSslSocket*) { ++connections; });
    }

    QString url(const QString& page) const {
        return QStringLiteral("https://127.0.0.1:%1%2").arg(server.serverPort()).arg(page);
    }

    QSslServer server;
    QSslCertificate certificate;
    QByteArray body = R"({"version": "1.6.0", "url": "https://example.org/hakowake/1.6.0"})";
    bool silent = false;
    int requests = 0;
    int connections = 0;

private:
    QByteArray request;
};

// Runs the check on a background thread, as the window does, while this thread serves.
std::optional<LatestVersion> check_in_background(const QString& address) {
    auto result = std::async(std::launch::async, [address] { return check_latest_version(address); });
    wait_until([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 20000);
    return result.get();
}

class VersionCheckTest : public TempDirTest {
protected:
    void SetUp() override {
        saved_ = QSslConfiguration::defaultConfiguration();
        server_ = std::make_unique<HttpsServer>(temp_.path());
    }
    void TearDown() override { QSslConfiguration::setDefaultConfiguration(saved_); }
    // Trusts the test's certificate from here on, as a published server's certificate is trusted.
    void trust_server() {
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.addCaCertificate(server_->certificate);
        QSslConfiguration::setDefaultConfiguration(config);
    }
    QSslConfiguration saved_;
    std::unique_ptr<HttpsServer> server_;
};

TEST_F(VersionCheckTest, AnUntrustedCertificateGivesNoNotice) {
    EXPECT_FALSE(check_in_background(server_->url("/version.json")).has_value());
    EXPECT_GE(server_->connections, 1);
    EXPECT_EQ(server_->requests, 0);  // nothing was asked over the untrusted connection
}

TEST_F(VersionCheckTest, ATrustedServerAnnouncesANewerVersionAndFollowsARedirection) {
    trust_server();
    const auto latest = check_in_background(server_->url("/version.json"));
    ASSERT_TRUE(latest.has_value());
    EXPECT_EQ(*latest, (LatestVersion{"1.6.0", "https://example.org/hakowake/1.6.0"}));
    EXPECT_TRUE(check_in_background(server_->url("/old")).has_value());
}

TEST_F(VersionCheckTest, EveryFailureIsSilentlyNothing) {
    trust_server();
    const std::vector<std::pair<const char*, QByteArray>> bodies = {
        {"same version", R"({"version": "1.5.1", "url": "https://example.org/"})"},
        {"not JSON", "<html>Service Unavailable</html>"},
        {"too large", R"({"version": "1.6.0", "url": "https://example.org/", "pad": ")" +
                          QByteArray(qsizetype{100} * 1024, 'x') + "\"}"},
        {"number", R"({"version": 1.6, "url": "https://example.org/"})"},
    };
    for (const auto& [what, body] : bodies) {
        server_->body = body;
        EXPECT_FALSE(check_in_background(server_->url("/version.json")).has_value()) << what;
    }
    EXPECT_FALSE(check_in_background(server_->url("/missing.json")).has_value()) << "HTTP 404";
    const int before = server_->connections;
    EXPECT_FALSE(check_in_background(QString()).has_value()) << "switched off";
    EXPECT_EQ(server_->connections, before);
}

TEST_F(VersionCheckTest, AServerThatNeverAnswersTimesOutWithinSeconds) {
    trust_server();
    server_->silent = true;
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(check_in_background(server_->url("/version.json")).has_value());
    EXPECT_GE(timer.elapsed(), 2500);  // the 3-second time-out, give or take the timers
    EXPECT_LT(timer.elapsed(), 8000);
}

TEST_F(VersionCheckTest, TheWindowShowsTheNoticeOnlyForATrustedNewerVersion) {
    {
        gui::AppOptions options;
        options.version_check_url = server_->url("/version.json");
        auto app = make_window(options);
        ASSERT_TRUE(wait_until([&] { return server_->connections >= 1; }, 10000));
        QTest::qWait(800);
        EXPECT_FALSE(app->version_label->isVisible());
        EXPECT_FALSE(app->bottom->isVisible());
        EXPECT_TRUE(log_lines(*app).isEmpty());
    }
    trust_server();
    gui::AppOptions options;
    options.version_check_url = server_->url("/version.json");
    auto app = make_window(options);
    ASSERT_TRUE(wait_until([&] { return app->version_label->isVisible(); }, 10000));
    EXPECT_EQ(app->version_label->text(), QStringLiteral("新しいバージョン(v1.6.0)があります。クリックして開く →"));
}

}  // namespace
}  // namespace hakowake::test

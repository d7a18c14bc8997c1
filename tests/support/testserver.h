#ifndef ZEL_TESTSERVER_H
#define ZEL_TESTSERVER_H

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QSslCertificate>
#include <QSslKey>
#include <QTcpServer>
#include <QUrl>

#include <functional>

class QTcpSocket;

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

// One HTTP request as the server received it: its head byte for byte (up to
// and including the blank line), headers in arrival order with their original
// spelling, and the whole body.
struct RecordedRequest
{
    QByteArray head;
    QByteArray method;
    QByteArray target;
    HeaderList headers;
    QByteArray body;

    bool hasHeader(const QByteArray& name) const;
    QByteArray header(const QByteArray& name) const; // first value, name in any case
    QList<QByteArray> headerNames() const;
};

// A small HTTP (or HTTPS) server on 127.0.0.1 and a free port. Each test
// sets a handler that answers with raw bytes of its own making, so a test can
// send any reply: odd headers, zero bytes, a short body, or nothing at all.
class TestServer : public QTcpServer
{
    Q_OBJECT

public:
    // Called once per complete request. The handler writes to the socket and
    // may close it, keep it open forever, or answer later.
    using Handler = std::function<void(const RecordedRequest&, QTcpSocket*)>;
    // Called once the header block of a request has arrived, before the rest
    // of its body; the request's body holds what of it came with the head.
    // Returning true means the handler took the connection over.
    using HeadersHandler = std::function<bool(const RecordedRequest&, QTcpSocket*)>;

    explicit TestServer(Handler handler = {}, QObject* parent = nullptr);
    ~TestServer() override;

    // Serves TLS with this certificate and key from then on.
    void setTls(const QSslCertificate& certificate, const QSslKey& key);
    void setHandler(Handler handler);
    void setHeadersHandler(HeadersHandler handler);

    QUrl url(const QString& path = QStringLiteral("/")) const;
    QList<RecordedRequest> requests() const { return m_requests; }
    int connectionCount() const { return m_connections; }

    // A complete reply with Content-Length and "Connection: close".
    static QByteArray reply(int status, const QByteArray& body = {},
        const QByteArray& contentType = "text/plain", const HeaderList& extraHeaders = {});
    // An interim (1xx) reply head, such as "103 Early Hints" with a Link
    // header; a final reply follows it on the same connection.
    static QByteArray interim(int status, const HeaderList& headers = {});
    // A handler that always sends the same bytes and closes.
    static Handler replyWith(const QByteArray& bytes);
    // A handler that sends each part on its own, intervalMsec apart, and
    // closes after the last; so each part reaches the client in a read of
    // its own.
    static Handler inParts(const QList<QByteArray>& parts, int intervalMsec = 20);
    // A handler that sends the bytes and then keeps the connection open
    // without another byte, as a server that never finishes its reply.
    static Handler replyAndStall(const QByteArray& bytes);
    // A handler that sends the bytes in pieces of pieceSize (one byte by
    // default), one piece every intervalMsec, and closes after the last.
    static Handler trickle(const QByteArray& bytes, int intervalMsec = 1, int pieceSize = 1);
    // Changes a whole reply (head and body) on its way to the client.
    using ReplyEdit = std::function<QByteArray(const QByteArray&)>;
    // A handler that passes the request on to upstream (a server on
    // loopback, http or https, its certificate not checked) and its reply
    // back, as a front between a client and a real service; edit, when
    // given, changes the reply first.
    static Handler passTo(const QUrl& upstream, const ReplyEdit& edit = {});
    // An address on 127.0.0.1 where nothing listens, the same one for the
    // whole test: connections are refused.
    static QUrl refusingUrl(const QString& path = QStringLiteral("/"));

signals:
    void requestReceived();

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    void serve(QTcpSocket* socket);
    void readFrom(QTcpSocket* socket);

    Handler m_handler;
    HeadersHandler m_headersHandler;
    QList<RecordedRequest> m_requests;
    QSslCertificate m_certificate;
    QSslKey m_key;
    int m_connections = 0;
};

// Writes bytes and closes the connection once they have left.
void sendAndClose(QTcpSocket* socket, const QByteArray& bytes);

#endif // ZEL_TESTSERVER_H

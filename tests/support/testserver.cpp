#include "testserver.h"

#include <QSslSocket>
#include <QTest>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <memory>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

// Parse state of one connection; a child of its socket, gone with it.
struct Connection : QObject
{
    using QObject::QObject;

    QByteArray buffer;
    RecordedRequest request;
    bool headersDone = false;
    bool chunked = false;
    qint64 contentLength = 0;
    bool takenOver = false;
};

const char* const kConnectionProperty = "zelTestConnection";

// A port of 127.0.0.1 held by a socket that is bound and never listens, for as
// long as the test runs: connections to it are refused, and no server of
// a test running beside this one can take it (a port merely found free could
// be taken by then). Without address reuse, so that no other bind shares it.
quint16 boundPortWithoutListener()
{
    const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (held < 0 || ::bind(held, reinterpret_cast<sockaddr*>(&address), size) != 0
        || ::getsockname(held, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        qFatal("TestServer: cannot bind a port on 127.0.0.1: %s", strerror(errno));
    return ntohs(address.sin_port);
}

// The property holds a plain void pointer; a socket without it gives null, which readFrom() checks
// for.
Connection* connectionOf(QTcpSocket* socket)
{
    return static_cast<Connection*>(socket->property(kConnectionProperty).value<void*>());
}

// Changes nothing until the blank line has come, so it can be called again with more bytes. A
// blank line found at index 50 gives a head of 54 bytes, and what follows stays buffered for the
// body.
bool parseHeaderBlock(Connection& c)
{
    const int end = c.buffer.indexOf("\r\n\r\n");
    if (end < 0)
        return false;
    const QList<QByteArray> lines = c.buffer.left(end).split('\n');
    c.request = RecordedRequest();
    c.request.head = c.buffer.left(end + 4);
    c.buffer.remove(0, end + 4);
    // value() gives an empty array for a part that is not there, so a short request line leaves
    // the method or target empty.
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    c.request.method = requestLine.value(0);
    c.request.target = requestLine.value(1);
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).endsWith('\r') ? lines.at(i).chopped(1) : lines.at(i);
        const int colon = line.indexOf(':');
        // A line without a colon, or with nothing before it, is left out of the headers but stays
        // in the raw head.
        if (colon > 0)
            c.request.headers.append({ line.left(colon), line.mid(colon + 1).trimmed() });
    }
    c.chunked = c.request.header("Transfer-Encoding").toLower() == "chunked";
    c.contentLength = c.request.header("Content-Length").toLongLong();
    c.headersDone = true;
    return true;
}

// Moves whole chunks of a chunked body into the request; true at the last chunk.
bool takeChunks(Connection& c)
{
    for (;;) {
        const int lineEnd = c.buffer.indexOf("\r\n");
        if (lineEnd < 0)
            return false;
        bool ok = false;
        // Sizes are hexadecimal and may carry an extension after a semicolon: "1a;x=y" means 26
        // bytes.
        const qint64 size
            = c.buffer.left(lineEnd).split(';').value(0).trimmed().toLongLong(&ok, 16);
        if (!ok)
            return false;
        if (size == 0) {
            // The search starts at the size line's own line end, so a last chunk without trailers
            // matches at once.
            const int trailerEnd = c.buffer.indexOf("\r\n\r\n", lineEnd);
            if (trailerEnd < 0 && !c.buffer.mid(lineEnd).startsWith("\r\n\r\n"))
                return false;
            c.buffer.clear();
            return true;
        }
        // A chunk is taken whole or not at all. For size 5 with its line end at index 1, that
        // needs 1 + 2 + 5 + 2 = 10 bytes.
        if (c.buffer.size() < lineEnd + 2 + size + 2)
            return false;
        c.request.body += c.buffer.mid(lineEnd + 2, int(size));
        c.buffer.remove(0, lineEnd + 2 + int(size) + 2);
    }
}

bool takeBody(Connection& c)
{
    if (c.chunked)
        return takeChunks(c);
    // No more than the declared length is moved, so a following request stays in the buffer: with
    // length 10 and 4 bytes held, at most 6 are taken.
    const qint64 missing = c.contentLength - c.request.body.size();
    c.request.body += c.buffer.left(int(missing));
    c.buffer.remove(0, int(missing));
    return c.request.body.size() >= c.contentLength;
}

} // namespace

bool RecordedRequest::hasHeader(const QByteArray& name) const
{
    for (const auto& h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

QByteArray RecordedRequest::header(const QByteArray& name) const
{
    for (const auto& h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    }
    return {};
}

QList<QByteArray> RecordedRequest::headerNames() const
{
    QList<QByteArray> names;
    for (const auto& h : headers)
        names.append(h.first);
    return names;
}

TestServer::TestServer(Handler handler, QObject* parent)
    : QTcpServer(parent)
    , m_handler(std::move(handler))
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 3, 0)
    // Qt's default backlog of 50 drops the connections of a burst (a client
    // opens one per request in flight), and the kernel's resends of their
    // SYNs back off for up to a minute; a real server listens with more.
    setListenBacklogSize(1024);
#endif
    if (!listen(QHostAddress::LocalHost, 0))
        qFatal("TestServer: cannot listen on 127.0.0.1: %s", qPrintable(errorString()));
}

TestServer::~TestServer()
{
    close();
}

void TestServer::setTls(const QSslCertificate& certificate, const QSslKey& key)
{
    m_certificate = certificate;
    m_key = key;
}

void TestServer::setHandler(Handler handler)
{
    m_handler = std::move(handler);
}

void TestServer::setHeadersHandler(HeadersHandler handler)
{
    m_headersHandler = std::move(handler);
}

QUrl TestServer::url(const QString& path) const
{
    // The certificate decides the scheme here as it decides on TLS in incomingConnection(), so the
    // two agree.
    const QString scheme
        = m_certificate.isNull() ? QStringLiteral("http") : QStringLiteral("https");
    return QUrl(QStringLiteral("%1://127.0.0.1:%2%3").arg(scheme).arg(serverPort()).arg(path));
}

QByteArray TestServer::reply(int status, const QByteArray& body, const QByteArray& contentType,
    const HeaderList& extraHeaders)
{
    QByteArray bytes = "HTTP/1.1 " + QByteArray::number(status) + " Status\r\n";
    if (!contentType.isEmpty())
        bytes += "Content-Type: " + contentType + "\r\n";
    for (const auto& h : extraHeaders)
        bytes += h.first + ": " + h.second + "\r\n";
    bytes += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    bytes += "Connection: close\r\n\r\n";
    return bytes + body;
}

QByteArray TestServer::interim(int status, const HeaderList& headers)
{
    QByteArray bytes = "HTTP/1.1 " + QByteArray::number(status) + " Interim\r\n";
    for (const auto& h : headers)
        bytes += h.first + ": " + h.second + "\r\n";
    return bytes + "\r\n";
}

TestServer::Handler TestServer::replyWith(const QByteArray& bytes)
{
    return [bytes](const RecordedRequest&, QTcpSocket* socket) { sendAndClose(socket, bytes); };
}

TestServer::Handler TestServer::inParts(const QList<QByteArray>& parts, int intervalMsec)
{
    return [parts, intervalMsec](const RecordedRequest&, QTcpSocket* socket) {
        // Without this option the system may join small writes, and the client would not see the
        // parts one by one.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        // The timer is the socket's child and goes with the connection.
        auto* timer = new QTimer(socket);
        // Shared, because the lambda is copied into the connection while this scope still reads
        // the counter after the first send.
        auto next = std::make_shared<int>(0);
        const auto sendNext = [parts, socket, timer, next] {
            socket->write(parts.value(*next));
            socket->flush();
            if (++*next < parts.size())
                return;
            timer->stop();
            socket->disconnectFromHost();
        };
        connect(timer, &QTimer::timeout, socket, sendNext);
        // Of three parts the first leaves at once and the timer sends the other two. An empty list
        // writes nothing and closes.
        sendNext();
        if (*next < parts.size())
            timer->start(intervalMsec);
    };
}

TestServer::Handler TestServer::replyAndStall(const QByteArray& bytes)
{
    return [bytes](const RecordedRequest&, QTcpSocket* socket) { socket->write(bytes); };
}

TestServer::Handler TestServer::trickle(const QByteArray& bytes, int intervalMsec, int pieceSize)
{
    return [bytes, intervalMsec, pieceSize](const RecordedRequest&, QTcpSocket* socket) {
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        // The timer is the socket's child and goes with the connection.
        auto* timer = new QTimer(socket);
        timer->setTimerType(Qt::PreciseTimer);
        auto sent = std::make_shared<int>(0);
        connect(timer, &QTimer::timeout, socket, [bytes, pieceSize, socket, timer, sent] {
            // The last piece may be shorter: 10 bytes in pieces of 4 go out as 4, 4 and 2. Empty
            // bytes just close at the first tick.
            const int size = qMin(pieceSize, bytes.size() - *sent);
            socket->write(bytes.constData() + *sent, size);
            *sent += size;
            if (*sent < bytes.size())
                return;
            timer->stop();
            socket->disconnectFromHost();
        });
        timer->start(intervalMsec);
    };
}

TestServer::Handler TestServer::passTo(const QUrl& upstream, const ReplyEdit& edit)
{
    return [upstream, edit](const RecordedRequest& request, QTcpSocket* socket) {
        // The body came whole (chunks joined), and one request a connection
        // lets the upstream's close end the reply.
        QByteArray forwarded = request.method + ' ' + request.target + " HTTP/1.1\r\n";
        for (const auto& h : request.headers) {
            const QByteArray name = h.first.toLower();
            if (name != "connection" && name != "content-length" && name != "transfer-encoding")
                forwarded += h.first + ": " + h.second + "\r\n";
        }
        forwarded += "Content-Length: " + QByteArray::number(request.body.size())
            + "\r\nConnection: close\r\n\r\n" + request.body;
        // A child of the client's socket: a client that gives up ends it too.
        auto* peer = new QSslSocket(socket);
        auto reply = std::make_shared<QByteArray>();
        connect(peer, &QSslSocket::readyRead, socket, [peer, reply] { *reply += peer->readAll(); });
        connect(peer, &QSslSocket::disconnected, socket, [socket, peer, reply, edit] {
            *reply += peer->readAll();
            sendAndClose(socket, edit ? edit(*reply) : *reply);
        });
        connect(
            peer, &QSslSocket::errorOccurred, socket, [socket](QAbstractSocket::SocketError error) {
                if (error != QAbstractSocket::RemoteHostClosedError)
                    socket->abort();
            });
        const auto send = [peer, forwarded] { peer->write(forwarded); };
        if (upstream.scheme() == QLatin1String("https")) {
            peer->setPeerVerifyMode(QSslSocket::VerifyNone);
            connect(peer, &QSslSocket::encrypted, socket, send);
            peer->connectToHostEncrypted(upstream.host(), quint16(upstream.port()));
        } else {
            connect(peer, &QSslSocket::connected, socket, send);
            peer->connectToHost(upstream.host(), quint16(upstream.port()));
        }
    };
}

QUrl TestServer::refusingUrl(const QString& path)
{
    static const quint16 port = boundPortWithoutListener();
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path));
}

void TestServer::incomingConnection(qintptr socketDescriptor)
{
    // Counted before a byte is read, so a connection without a request, or with a failed
    // handshake, counts too.
    ++m_connections;
    if (m_certificate.isNull()) {
        auto* socket = new QTcpSocket(this);
        socket->setSocketDescriptor(socketDescriptor);
        serve(socket);
        return;
    }
    auto* socket = new QSslSocket(this);
    socket->setSocketDescriptor(socketDescriptor);
    socket->setLocalCertificate(m_certificate);
    socket->setPrivateKey(m_key);
    socket->setPeerVerifyMode(QSslSocket::VerifyNone);
    // A client that refuses our certificate just drops the connection.
    connect(socket, QOverload<const QList<QSslError>&>::of(&QSslSocket::sslErrors), socket,
        [socket] { socket->ignoreSslErrors(); });
    // The signals are connected before the handshake starts, so no decrypted byte arrives unheard.
    serve(socket);
    socket->startServerEncryption();
}

void TestServer::serve(QTcpSocket* socket)
{
    auto* connection = new Connection(socket);
    socket->setProperty(kConnectionProperty, QVariant::fromValue<void*>(connection));
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readFrom(socket); });
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
}

void TestServer::readFrom(QTcpSocket* socket)
{
    Connection* c = connectionOf(socket);
    if (!c || c->takenOver)
        return;
    c->buffer += socket->readAll();
    while (true) {
        if (!c->headersDone) {
            if (!parseHeaderBlock(*c))
                return;
            // The handler also gets what of the body came with the head.
            RecordedRequest head = c->request;
            head.body = c->buffer;
            if (m_headersHandler && m_headersHandler(head, socket)) {
                c->takenOver = true;
                m_requests.append(c->request);
                emit requestReceived();
                return;
            }
        }
        if (!takeBody(*c))
            return;
        const RecordedRequest request = c->request;
        c->headersDone = false;
        c->request = RecordedRequest();
        m_requests.append(request);
        emit requestReceived();
        if (m_handler)
            m_handler(request, socket);
        else
            sendAndClose(socket, reply(200));
        if (socket->state() != QAbstractSocket::ConnectedState || c->buffer.isEmpty())
            return;
    }
}

void sendAndClose(QTcpSocket* socket, const QByteArray& bytes)
{
    socket->write(bytes);
    socket->disconnectFromHost();
}

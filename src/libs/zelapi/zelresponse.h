#ifndef ZELRESPONSE_H
#define ZELRESPONSE_H

#include "zelapi_export.h"

#include <QObject>
#include <QString>

class QNetworkReply;

namespace ZelNameSpace {
namespace Internal {

/**
 * @brief The library's error codes, carried by ZelResponse::m_errorCode.
 */
namespace Error {
/**
 * A failure of the library itself. An HTTP error status is not an error at
 * this level: a reply with status 404 or 500 keeps @c No and carries its
 * status in ZelResponse::m_code.
 */
enum Code
{
    /** No failure of the library; the HTTP status tells how the service answered. */
    No = 0,
    /** Never set by the library; free for the host's own responses. */
    NoProject = 1,
    /** Never set by the library; free for the host's own responses. */
    Zipping = 2,
    /**
     * A download could not be saved: the builds directory is missing or not
     * writable, the reply named an unusable file, or writing failed. Nothing
     * was written and an earlier file of the same name is untouched.
     */
    FileSave = 3,
    /** The file to upload could not be opened; nothing was sent. */
    FileOpen = 4,
    /**
     * No complete HTTP reply: the host was not found, the connection was
     * refused or broke, TLS or the proxy failed, the transfer stalled past
     * the time-out, the reply passed the size limit, or the request was
     * cancelled. ZelResponse::m_code may still hold a status whose body did
     * not arrive whole.
     */
    Network = 5
};
} // namespace Error

/**
 * @class ZelResponse zelresponse.h <zelapi/zelresponse.h>
 * @brief The result of one finished request.
 *
 * A request creates its response, as its own child, when its reply has
 * finished, fills it and then emits ZelNetworkRequestBase::finished(). The
 * service client deletes the request, and the response with it, as soon as
 * the handlers of that signal have returned: read the response (or copy what
 * you need from it) inside the handler, never later and never through a
 * queued connection. Do not delete a response.
 *
 * The message is ready for a script side as one script expression: either
 * the reply's JSON text unchanged, or a double-quoted string literal. The
 * layout of each request kind's message is told in its class and in the
 * host guide. Bytes from the network become one character per byte (Latin-1)
 * and end at the first zero byte; a host that shows a UTF-8 text decodes it
 * again with <tt>QString::fromUtf8(text.toLatin1())</tt>.
 */
class ZELAPI_EXPORT ZelResponse : public QObject
{
    Q_OBJECT

public:
    /**
     * Creates an empty response: id 0, Error::No, status 0 and an empty
     * message (which is not a script expression).
     * @param parent the owner; the library passes the request
     */
    explicit ZelResponse(QObject* parent);
    /**
     * Creates a response of the host's own, for instance to hand a result of
     * its own through ZelNetworkAccessManager::jsResponse(). The library
     * never uses this constructor.
     * @param parent the owner
     * @param id the request id to report
     * @param msg the message text, stored quoted as by setMessage(const QString&)
     * @param error the error code to report; the HTTP status is 0
     */
    ZelResponse(QObject* parent, int id, QString msg, Error::Code error);

    /**
     * Stores @p message as a double-quoted script string literal that
     * evaluates back to the text: backslash, line feed, carriage return,
     * both quotes, ampersand, tab, backspace and form feed are escaped with a
     * backslash, and U+2028, U+2029 and U+FEFF as <tt>\\uXXXX</tt> escapes;
     * everything else passes unchanged.
     * @param message the text to store
     */
    void setMessage(const QString& message);
    /**
     * Stores the unread rest of @p reply's body: unchanged when the reply's
     * content type is exactly @c application/json (letter case ignored, no
     * parameters such as a charset), as by setMessage(const QString&)
     * otherwise. The body is consumed.
     * @param reply a finished reply
     */
    void setMessage(QNetworkReply* reply);
    /**
     * @return the message in script-ready form: JSON text, a quoted string
     * literal, or an empty text when no message was set
     */
    QString message() const;

    /** The request id the host gave when it started the request. */
    int m_requestId;
    /** The library's own failure, Error::No when there was none. */
    Error::Code m_errorCode;
    /** The HTTP status of the reply (for example 200 or 401); 0 when none arrived. */
    int m_code;

private:
    QString m_message;
};

} // namespace Internal
} // namespace ZelNameSpace

#endif // ZELRESPONSE_H

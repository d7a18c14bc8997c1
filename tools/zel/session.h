#ifndef ZEL_SESSION_H
#define ZEL_SESSION_H

#include "options.h"

#include <QNetworkReply>
#include "requestoutcome.h"

#include <QObject>
#include <QSslError>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>

class Console;
class QTemporaryDir;
class ScriptSide;

namespace ZelNameSpace {
namespace Internal {
class ZelNetworkAccessManager;
}
} // namespace ZelNameSpace

// What one finished request left for the host, read inside its finished()
// handler, after the script side took its message.
struct Answer : ReplyOutcome
{
    QVariant value;         // what the script side made of the message
    bool valid = false;     // the script side read the message without error
    QString parseError;
    bool tooLarge = false;  // stopped by the host: the reply outgrew its limit
};

// The service client and what every command shares: the network set-up,
// the script side, request ids, the private scratch folder. call() is the
// one way a command talks to the service: it starts one library call and
// hands the request's answer to the next step when finished() arrives.
class Session : public QObject
{
    Q_OBJECT

public:
    enum class Transfer { None, Upload, Download };
    // A reply read whole (JSON, a login page) larger than this is no answer
    // of the build service; the host stops reading it.
    static constexpr qint64 kMaxReplyBytes = 16 * 1024 * 1024;
    // What of a reply body the host keeps for itself (a login page's notice).
    static constexpr qint64 kPageBytes = 64 * 1024;
    using Start = std::function<void(int requestId)>;
    using Next = std::function<void(const Answer&)>;

    Session(const Options& options, Console& console, QObject* parent = nullptr);
    ~Session() override;

    const Options& options() const { return m_options; }
    Console& console() { return m_console; }
    ZelNameSpace::Internal::ZelNetworkAccessManager* client() { return m_client; }

    // TLS trust, proxy, stall limit and the password; false with a usage
    // error in text.
    bool setUp(QString& text);
    const QString& password() const { return m_password; }

    void call(QObject* receiver, const Start& start, const Next& next, Transfer transfer = Transfer::None);
    // Ends every request in flight; their answers are dropped.
    void cancel();

    QString serviceUrl(const QString& path) const;

    // A folder only this user can read, below TMPDIR, removed with the
    // session or by removeScratch(); empty with the reason in error.
    QString scratchFolder(QString& error);
    // The same inside the builds folder, for downloads on their way in, so
    // that the finished file moves into place without a copy.
    QString incomingFolder(QString& error);
    void removeScratch();

private:
    // A password file whose mode lets others read it is warned about.
    void warnIfOthersCanRead(const QString& passwordFile);
    bool readProxyPassword(QString& password, QString& text);

    const Options& m_options;
    Console& m_console;
    ZelNameSpace::Internal::ZelNetworkAccessManager* m_client;
    ScriptSide* m_script;
    QString m_password;
    int m_nextId = 1;
    bool m_cancelled = false;
    std::unique_ptr<QTemporaryDir> m_scratch;
    std::unique_ptr<QTemporaryDir> m_incoming;
};

#endif // ZEL_SESSION_H

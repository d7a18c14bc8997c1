#ifndef ZELBUILD_SERVICECONNECTION_H
#define ZELBUILD_SERVICECONNECTION_H

#include "serviceanswer.h"
#include "settings.h"
#include "verdict.h"

#include <QMultiHash>
#include <QObject>
#include <QString>

#include <functional>

class PasswordSource;

namespace ZelNameSpace {
namespace Internal {
class ZelNetworkAccessManager;
}
} // namespace ZelNameSpace

// The plug-in's one service client for the IDE session: its own TLS trust
// and proxy (the IDE's other connections keep theirs), the sign-in through
// the portal, kept until the service answers 401 and then renewed once.
// call() is the one way to talk to the service: it starts one library
// request and hands its answer to the next step when finished() arrives.
class ServiceConnection : public QObject
{
    Q_OBJECT

public:
    enum class Transfer { None, Upload, Download };
    using Start = std::function<void(int requestId)>;
    using Next = std::function<void(const ServiceAnswer&)>;
    using Progress = std::function<void(qint64 done, qint64 total)>;
    using Failed = std::function<void(const Verdict&)>;

    explicit ServiceConnection(QObject* parent = nullptr);
    ~ServiceConnection() override;

    ZelNameSpace::Internal::ZelNetworkAccessManager* client() const { return m_client; }
    const ServiceSettings& settings() const { return m_settings; }

    // Takes new settings; a change of service, portal or user ends the session.
    // Failure::Settings with the reason when they cannot be used.
    Verdict configure(const ServiceSettings& settings);
    QString serviceUrl(const QString& path) const { return m_settings.serviceUrl + path; }

    // The request id, or 0 when the request could not start (next() has run then).
    int call(QObject* receiver, const Start& start, const Next& next, Transfer transfer = Transfer::None,
        const Progress& progress = {});
    // Ends every request started for `receiver`, and a running sign-in; their
    // answers (Error::Network) reach their next steps.
    void cancelFor(QObject* receiver);

    bool isSignedIn() const;
    // Signs in unless signed in already.
    void signIn(QObject* receiver, const std::function<void()>& done, const Failed& failed);
    // A request to the service that needs the session; a 401 signs in anew and
    // asks once more.
    int callSignedIn(QObject* receiver, const Start& start, const Next& next, const Failed& failed,
        Transfer transfer = Transfer::None, const Progress& progress = {});
    void endSession();

private:
    class SignIn;

    ZelNameSpace::Internal::ZelNetworkAccessManager* m_client;
    PasswordSource* m_passwords;
    ServiceSettings m_settings;
    int m_nextId = 1;
    int m_signInRequest = 0;
    QMultiHash<QObject*, int> m_inFlight;
};

#endif // ZELBUILD_SERVICECONNECTION_H

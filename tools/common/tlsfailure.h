#ifndef ZEL_TLSFAILURE_H
#define ZEL_TLSFAILURE_H

#include <QList>
#include <QSslError>
#include <QString>

// How a host names what its user can change, for the hints of a TLS failure.
struct TlsHints
{
    QString host; // who trusts or not: "zel"
    QString address; // the setting that holds the peer's address: "--service"
    QString caFile; // the CA file in force, with where it comes from; empty: none
    QString giveCaFile; // how to name one: "pass that with --ca-file FILE"
};

// Which TLS check failed, and what the user can do about it, from the
// errors the handshake collected ("its certificate is for a.example, not
// for b.example; give --service the name the certificate holds").
// `peerHost` is the name asked for; `transportText` stands in when the
// handshake collected no error.
QString tlsFailureText(const QList<QSslError>& errors, const QString& peerHost,
    const QString& transportText, const TlsHints& hints);

#endif // ZEL_TLSFAILURE_H

#ifndef ZELRESPONSE_H
#define ZELRESPONSE_H

#include "zelapi_export.h"

#include <QObject>
#include <QString>

class QNetworkReply;

namespace ZelNameSpace {
namespace Internal {

namespace Error {
// A failure of the library itself; HTTP error statuses are not errors here.
enum Code
{
    No = 0,
    NoProject = 1,
    Zipping = 2,
    FileSave = 3,
    FileOpen = 4,
    Network = 5
};
} // namespace Error

// The result of one finished request. Its message is ready for a script
// side: either a JSON reply text unchanged, or a quoted string literal.
class ZELAPI_EXPORT ZelResponse : public QObject
{
    Q_OBJECT

public:
    explicit ZelResponse(QObject* parent);
    ZelResponse(QObject* parent, int id, QString msg, Error::Code error);

    void setMessage(const QString& message);
    void setMessage(QNetworkReply* reply);
    QString message() const;

    int m_requestId;
    Error::Code m_errorCode;
    int m_code;

private:
    QString m_message;
};

} // namespace Internal
} // namespace ZelNameSpace

#endif // ZELRESPONSE_H

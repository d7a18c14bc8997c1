/*
 * Pins down what a request holds before an answer has arrived, and what becomes of it when there
 * is no reply at all. For the latter requestFinished() is called by hand, in place of the event
 * loop.
 */
#include <zelgetrequest.h>
#include <zelnetworkrequestbase.h>
#include <zelresponse.h>
#include <zelresumesessionrequest.h>

#include <QSignalSpy>
#include <QTest>

using namespace ZelNameSpace::Internal;

// Request objects on their own, without a network: construction, accessors
// and the resume-session kind (only the debug library exports it).
class tst_ZelRequestBase : public QObject
{
    Q_OBJECT

private slots:
    void oneArgumentConstructor();
    void setUrlKeepsAddress();
    void getRequestAddress();
    void resumeSessionWithoutReply();
    void resumeSessionMetaObject();
};

void tst_ZelRequestBase::oneArgumentConstructor()
{
    ZelGetRequest request(nullptr);
    QCOMPARE(request.id(), 0);
    // Without an address the request is empty but usable: id 0, no reply, no response, and an id
    // that can still be set later.
    QVERIFY(request.networkRequest().url().isEmpty());
    QVERIFY(!request.reply());
    QVERIFY(!request.response());
    QVERIFY(request.m_state.isEmpty());
    request.setId(12);
    QCOMPARE(request.id(), 12);
}

void tst_ZelRequestBase::setUrlKeepsAddress()
{
    ZelGetRequest request(nullptr, 1, QStringLiteral("http://127.0.0.1:1/a"));
    request.setUrl(QStringLiteral("http://127.0.0.1:1/b"));
    // The address of the network request is fixed at construction; a later setUrl() does not reach
    // it.
    QCOMPARE(request.networkRequest().url(), QUrl(QStringLiteral("http://127.0.0.1:1/a")));
}

void tst_ZelRequestBase::getRequestAddress()
{
    ZelGetRequest request(nullptr, 1, QStringLiteral("http://127.0.0.1:1/a b?q=1"));
    // The space is percent-encoded, while the query separator keeps its meaning.
    QCOMPARE(
        request.networkRequest().url().toEncoded(), QByteArray("http://127.0.0.1:1/a%20b?q=1"));
    QVERIFY(request.networkRequest().rawHeaderList().isEmpty());
}

void tst_ZelRequestBase::resumeSessionWithoutReply()
{
    ZelResumeSessionRequest request(nullptr, 33, QStringLiteral("http://127.0.0.1:1/"), nullptr);
    // Unlike the get request, this kind does not put the address it is given into its network
    // request.
    QVERIFY(request.networkRequest().url().isEmpty());
    QSignalSpy finished(&request, &ZelNetworkRequestBase::finished);
    // With a null reply the request still creates a response, marked as a network error with code
    // 0, but does not emit finished().
    request.requestFinished();
    QVERIFY(request.response());
    QCOMPARE(request.response()->m_requestId, 33);
    QCOMPARE(request.response()->m_errorCode, Error::Network);
    QCOMPARE(request.response()->m_code, 0);
    // Really empty, not the two quotes that setMessage() makes of an empty text.
    QVERIFY(request.response()->message().isEmpty());
    QCOMPARE(finished.count(), 0);
    // The request is the parent, so the response is deleted with it and must not be used
    // afterwards.
    QCOMPARE(request.response()->parent(), &request);
}

void tst_ZelRequestBase::resumeSessionMetaObject()
{
    QCOMPARE(QString::fromLatin1(ZelResumeSessionRequest::staticMetaObject.className()),
        QStringLiteral("ZelNameSpace::Internal::ZelResumeSessionRequest"));
    // Equal counts mean that the class adds no signal, slot or invokable method to its base.
    QCOMPARE(ZelResumeSessionRequest::staticMetaObject.methodCount(),
        ZelNetworkRequestBase::staticMetaObject.methodCount());
}

QTEST_GUILESS_MAIN(tst_ZelRequestBase)
#include "tst_zelrequestbase.moc"

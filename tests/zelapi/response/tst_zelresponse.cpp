/*
 * Checks how a response turns a text or a network reply into a script string literal, and that
 * evaluating the literal gives the text back. Tables pair inputs with exact literals, while the
 * round-trip tests pass setMessage()'s result to evaluateMessage() and compare with the input.
 * Reply cases go through a real HTTP exchange with a local server, since there the content type
 * decides whether the body is quoted at all.
 */
#include "scriptevaluation.h"
#include "testfiles.h"
#include "testserver.h"

#include <zelresponse.h>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTest>

using namespace ZelNameSpace::Internal;

class tst_ZelResponse : public QObject
{
    Q_OBJECT

private slots:
    void scriptLineBreaksAndByteOrderMarkAreEscaped_data();
    void scriptLineBreaksAndByteOrderMarkAreEscaped();
    void fuzzReproducersEvaluateBack_data();
    void fuzzReproducersEvaluateBack();
    void constructedEmpty();
    void escaping_data();
    void escaping();
    // Both escaping tests share one table. This one reads just the text column, because it
    // compares with the evaluated script instead of a written literal.
    void escapedLiteralEvaluatesBack_data() { escaping_data(); }
    void escapedLiteralEvaluatesBack();
    void messageFromReply_data();
    void messageFromReply();
    void replyBodyIsConsumed();

private:
    // Returns what is left unread in the reply after the response has taken its message.
    QByteArray fetchThroughReply(const QByteArray& rawReply, ZelResponse& response);
};

void tst_ZelResponse::constructedEmpty()
{
    ZelResponse response(nullptr);
    QCOMPARE(response.m_requestId, 0);
    QCOMPARE(response.m_errorCode, Error::No);
    QCOMPARE(response.m_code, 0);
    QVERIFY(response.message().isEmpty());
    // Empty but not null: QString tells the two apart, and a response without a text must give the
    // former.
    QVERIFY(!response.message().isNull());

    ZelResponse full(nullptr, 7, QStringLiteral("a\"b"), Error::Zipping);
    QCOMPARE(full.m_requestId, 7);
    QCOMPARE(full.m_errorCode, Error::Zipping);
    QCOMPARE(full.m_code, 0);
    // A text given to the constructor is escaped as well: the three characters a, quote, b become
    // six, with a backslash before the inner quote and a quote at either end.
    QCOMPARE(full.message(), QStringLiteral("\"a\\\"b\""));
}

void tst_ZelResponse::escaping_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("literal");

    // A null text still gives a valid literal, the two quotes.
    QTest::addRow("empty") << QString() << QStringLiteral("\"\"");
    QTest::addRow("plain") << QStringLiteral("abc") << QStringLiteral("\"abc\"");
    // The text is a backslash and the letter n. Just the backslash is doubled, so the literal
    // evaluates to these two characters and not to a line break.
    QTest::addRow("backslash-n stays two characters")
        << QStringLiteral("\\n") << QStringLiteral("\"\\\\n\"");
    QTest::addRow("CR LF") << QStringLiteral("\r\n") << QStringLiteral("\"\\r\\n\"");
    // Nine characters, each turned into a backslash pair, make eighteen; with the enclosing quotes
    // the literal has twenty.
    QTest::addRow("every escaped character") << QStringLiteral("\\\n\r\"'&\t\b\f")
                                             << QStringLiteral("\"\\\\\\n\\r\\\"\\'\\&\\t\\b\\f\"");
    // The + binds tighter than <<, so each sum fills one column.
    QTest::addRow("other control characters pass") << QString(QChar(1))
            + QChar(0x1b) << QStringLiteral("\"") + QChar(1) + QChar(0x1b) + QStringLiteral("\"");
    QTest::addRow("non-ASCII passes") << QStringLiteral("Grüße €") << QStringLiteral("\"Grüße €\"");
    QTest::addRow("separator is not escaped")
        << QStringLiteral("a:::b") << QStringLiteral("\"a:::b\"");
}

void tst_ZelResponse::escaping()
{
    QFETCH(QString, text);
    QFETCH(QString, literal);
    ZelResponse response(nullptr);
    response.setMessage(text);
    QCOMPARE(response.message(), literal);
}

void tst_ZelResponse::escapedLiteralEvaluatesBack()
{
    QFETCH(QString, text);
    ZelResponse response(nullptr);
    response.setMessage(text);
    QString evaluated;
    QVERIFY2(evaluateMessage(response.message(), evaluated), qPrintable(evaluated));
    // QString's == treats null and empty as equal, so the row with the null text passes when the
    // script yields an empty string.
    QCOMPARE(evaluated, text);
}

// Fetches rawReply from a server that lives just for this call and lets the response read it. A
// time-out returns a text instead of failing the test: replyBodyIsConsumed() then sees a non-empty
// rest, and messageFromReply() sees a message that does not match.
QByteArray tst_ZelResponse::fetchThroughReply(const QByteArray& rawReply, ZelResponse& response)
{
    TestServer server(TestServer::replyWith(rawReply));
    QNetworkAccessManager manager;
    QNetworkReply* reply = manager.get(QNetworkRequest(server.url()));
    QSignalSpy finished(reply, &QNetworkReply::finished);
    // Waiting runs the event loop, which the server and the client share. On a time-out the reply
    // is left to the manager, its parent.
    if (!finished.wait(10000))
        return "time-out";
    // Comes before readAll(), so that rest holds just what the response left behind.
    response.setMessage(reply);
    const QByteArray rest = reply->readAll();
    delete reply;
    return rest;
}

void tst_ZelResponse::messageFromReply_data()
{
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("message");

    const QByteArray json = "{\"a\":\"x'y\"}";
    // A body declared as application/json is passed on as it is, without quotes or escapes, so
    // that the script receives a value and not a string.
    QTest::addRow("json") << QByteArray("application/json") << json << QString::fromLatin1(json);
    QTest::addRow("json in other case")
        << QByteArray("Application/JSON") << json << QString::fromLatin1(json);
    // The content type is compared as a whole: with a parameter after it the type no longer
    // matches, and the same body becomes an escaped literal.
    QTest::addRow("json with charset is quoted")
        << QByteArray("application/json; charset=utf-8") << json
        << QStringLiteral("\"{\\\"a\\\":\\\"x\\'y\\\"}\"");
    QTest::addRow("html is quoted") << QByteArray("text/html") << QByteArray("<p>\"hi\"</p>\n")
                                    << QStringLiteral("\"<p>\\\"hi\\\"</p>\\n\"");
    QTest::addRow("no content type is quoted")
        << QByteArray() << QByteArray("plain") << QStringLiteral("\"plain\"");
    // The length 7 is given because a plain string literal would be cut at the zero byte while
    // building the row. The message is cut there all the same, leaving abc of the seven bytes.
    QTest::addRow("zero byte ends the text")
        << QByteArray("text/plain") << QByteArray("abc\0def", 7) << QStringLiteral("\"abc\"");
    // The two bytes are the UTF-8 form of one letter, yet they give two characters, U+00C3 and
    // U+00A9: the body is not decoded as UTF-8.
    QTest::addRow("bytes become one character each")
        << QByteArray("text/plain") << QByteArray("\xc3\xa9") << QStringLiteral("\"\u00c3\u00a9\"");
}

void tst_ZelResponse::messageFromReply()
{
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, body);
    QFETCH(QString, message);
    ZelResponse response(nullptr);
    fetchThroughReply(TestServer::reply(200, body, contentType), response);
    QCOMPARE(response.message(), message);
}

void tst_ZelResponse::replyBodyIsConsumed()
{
    ZelResponse response(nullptr);
    const QByteArray rest = fetchThroughReply(TestServer::reply(200, "body"), response);
    QCOMPARE(response.message(), QStringLiteral("\"body\""));
    QVERIFY(rest.isEmpty());
}

// Found by fuzzing: a line or paragraph separator made the literal a syntax
// error, and a byte order mark vanished from the text the literal evaluated to.
void tst_ZelResponse::scriptLineBreaksAndByteOrderMarkAreEscaped_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("literal");
    // In the raw string the escape stays as six characters, a backslash, u and four digits. The
    // text of three characters thus becomes a literal of ten, quotes included.
    QTest::addRow("line separator")
        << QStringLiteral("a\u2028b") << QStringLiteral(R"("a\u2028b")");
    QTest::addRow("paragraph separator")
        << QStringLiteral("a\u2029b") << QStringLiteral(R"("a\u2029b")");
    QTest::addRow("byte order mark")
        << QStringLiteral("\ufeffab") << QStringLiteral(R"("\ufeffab")");
    QTest::addRow("with the other escapes")
        << QStringLiteral("\n\u2028\"") << QStringLiteral(R"("\n\u2028\"")");
    // A soft hyphen and a zero width space do not disturb a script literal and pass unchanged.
    QTest::addRow("other format characters stay")
        << QStringLiteral("a\u00ad\u200bb") << QStringLiteral("\"a\u00ad\u200bb\"");
}

void tst_ZelResponse::scriptLineBreaksAndByteOrderMarkAreEscaped()
{
    QFETCH(QString, text);
    QFETCH(QString, literal);
    ZelResponse response(nullptr);
    response.setMessage(text);
    QCOMPARE(response.message(), literal);

    // The exact literal is not enough here, because the rule is about how a script engine reads
    // it. Evaluating it shows that the separators parse and the byte order mark survives.
    QString evaluated;
    QVERIFY2(evaluateMessage(response.message(), evaluated), qPrintable(evaluated));
    QCOMPARE(evaluated, text);
}

// The escaping fuzz target's inputs (UTF-16 text) that once broke it.
void tst_ZelResponse::fuzzReproducersEvaluateBack_data()
{
    QTest::addColumn<QByteArray>("input");
    const auto inputs = fuzzReproducers(QFINDTESTDATA("data"), QStringLiteral("fuzz_escaping"));
    // Without rows no input would be tried, so an empty list has to fail.
    QVERIFY2(!inputs.isEmpty(), "the reproducers should be found beside the test");
    for (const auto& input : inputs)
        QTest::addRow("%s", qPrintable(input.first)) << input.second;
}

void tst_ZelResponse::fuzzReproducersEvaluateBack()
{
    QFETCH(QByteArray, input);
    // Two bytes make one UTF-16 unit in the machine's byte order, and an odd last byte is dropped:
    // five bytes give two characters. Unpaired surrogates are possible inputs.
    const QString text(reinterpret_cast<const QChar*>(input.constData()), input.size() / 2);
    ZelResponse response(nullptr);
    response.setMessage(text);
    QString evaluated;
    QVERIFY2(evaluateMessage(response.message(), evaluated), qPrintable(evaluated));
    QCOMPARE(evaluated, text);
}

QTEST_GUILESS_MAIN(tst_ZelResponse)
#include "tst_zelresponse.moc"

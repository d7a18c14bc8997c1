// End-to-end tests: runs the zel-buildd binary on 127.0.0.1 and speaks to it with a plain
// QNetworkAccessManager, as a client of the protocol in docs/protocol.md would.

#include "buildservice.h"
#include "exitcode.h"
#include "zipfixture.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <sched.h>
#include <unistd.h>

namespace {

// The space, "&", "=" and "%" all have a meaning in form or URL encoding, so a sign-in that
// skipped an encoding or decoding step would present a different password. Percent-encoded it
// reads c0rrect%20h%26rse%3Dstaple%25; diagnosticsHideSecrets looks for both spellings in the
// server's output.
const QByteArray password = "c0rrect h&rse=staple%";
const ServiceAccount alice { "alice", password };
// A second account, needed wherever a test has to show that one user's projects are out of reach
// for another.
const ServiceAccount bob { "bob", "b0b's own password" };
constexpr int buildTimeoutMs = 60000;
// Compared byte for byte with the body of GET /properties, so key order and spacing count as well
// as the values. The upload limit is 512 * 1024 * 1024 = 536870912, the figure
// oversizedUploadIsRefused works out again.
const char propertiesJson[]
    = R"j({"titles":{"os":{"linux":"Linux (x86_64)"}},"map":{"os":{"linux":{"qt":{"5.15":{}}}}},"uploadLimit":536870912})j";
constexpr int replyTimeoutMs = 30000;
// Group 1 captures the login ticket: "LT-" and at least 16 lower-case hex digits. The attribute
// order and spacing must match the page exactly, so a change to the form's markup has to be
// repeated here.
const QRegularExpression ticketField(
    R"re(<input type="hidden" name="lt" value="(LT-[0-9a-f]{16,})">)re");

// A project that installs its own source tree, so the downloaded archive shows the tree the
// build saw, and says whether its build folder was kept from an earlier build.
const QByteArray treeProject
    = cmakeProject("if(EXISTS ${CMAKE_BINARY_DIR}/zel-test-marker)\n"
                   "  message(\"zel-test-kept-build-folder\")\n"
                   "endif()\n"
                   "file(WRITE ${CMAKE_BINARY_DIR}/zel-test-marker x)\n"
                   "if(EXISTS ${CMAKE_SOURCE_DIR}/broken)\n"
                   "  message(FATAL_ERROR \"zel-test-broken\")\n"
                   "endif()\n"
                   "install(DIRECTORY ${CMAKE_SOURCE_DIR}/ DESTINATION tree)");

QString workspaceQuery(const QString& key, const QString& base = {}, const QStringList& gone = {})
{
    QString query = "pSet[os]=linux&pSet[qt]=5.15&workspace=" + QUrl::toPercentEncoding(key);
    if (!base.isEmpty())
        query += "&base=" + base;
    for (const auto& path : gone)
        query += "&gone=" + QUrl::toPercentEncoding(path);
    return query;
}

// Lists the path of everything under a folder, hidden entries included so that names such as
// .incoming show up. The directory iterator promises no order, so the sort is what makes two
// listings comparable. Only paths are listed: a file whose content changed goes unnoticed.
QStringList treeBelow(const QString& folder)
{
    QStringList paths;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
        QDirIterator::Subdirectories);
    while (it.hasNext())
        paths.append(it.next());
    paths.sort();
    return paths;
}

// The first `count` CPUs this test may run on, as a taskset list; empty when it has fewer.
QString ownCpus(int count)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0)
        return {};
    QStringList cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < count; ++cpu) {
        if (CPU_ISSET(cpu, &set))
            cpus.append(QString::number(cpu));
    }
    return cpus.size() == count ? cpus.join(',') : QString();
}

} // namespace

class TestZelBuilddServer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void loginPageOffersTicketAndPortalCookie();
    void authentication_data();
    void authentication();
    void signInTurnsSsoTicketIntoSession();
    void sessionCookieForms_data();
    void sessionCookieForms();
    void serviceEndpointsNeedSession_data();
    void serviceEndpointsNeedSession();
    void builtProjectCanBeDownloaded();
    void installIsRelativeToThePrefix_data();
    void installIsRelativeToThePrefix();
    void smallHostDiskIsNamed_data();
    void smallHostDiskIsNamed();
    void failedBuildsSayWhy_data();
    void failedBuildsSayWhy();
    void buildTimeLimitStopsBuild();
    void buildStepRunsOnTheCpusOfTheService_data();
    void buildStepRunsOnTheCpusOfTheService();
    void unknownTargetIsRejected();
    void unknownProjectOrFileIsNotFound_data();
    void unknownProjectOrFileIsNotFound();
    void refusedArchivesLeaveNothingBehind_data();
    void refusedArchivesLeaveNothingBehind();
    void oversizedUploadIsRefused();
    void projectsListsTheCallersOwnNewestFirst();
    void cancelStopsTheOwnersBuild();
    void waitingStatusAnswersOnChange();
    void deltaGivesTheTreeOfAWholeUpload();
    void workspacesOfOneKeyNeverMeet();
    void deltaAgainstAMissingWorkspaceIsRefused();
    void refusedDeltasLeaveTheWorkspace_data();
    void refusedDeltasLeaveTheWorkspace();
    void failedBuildLeavesTheWorkspaceUsable();
    void diagnosticsHideSecrets();
    void httpsServerAnswers();
    void silentTlsClientIsDropped();
    void sandboxIsRequired();
    void badStartupIsReported_data();
    void badStartupIsReported();
    void configFileSetsOptionsUnderTheCommandLine();
    void badConfigFileNamesItsLine_data();
    void badConfigFileNamesItsLine();

private:
    // The shared instance. It outlives the single tests, so whatever one of them uploads is still
    // there for the next.
    BuildService server_;
};

void TestZelBuilddServer::initTestCase()
{
    const auto error = server_.start({ alice, bob }, { "--jobs", "2" });
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

void TestZelBuilddServer::cleanupTestCase()
{
    // The exit code is checked too, so a server that crashed or failed while shutting down fails
    // the run even if the other tests passed. The cast is needed because QCOMPARE wants both sides
    // to have the same type.
    QCOMPARE(server_.stop(), int(zelbuildd::ExitSuccess));
}

void TestZelBuilddServer::loginPageOffersTicketAndPortalCookie()
{
    QString firstTicket;
    const auto first = server_.fetchLoginForm(&firstTicket);
    QCOMPARE(first.status, 200);
    QVERIFY(first.header("Content-Type").startsWith("text/html"));
    QVERIFY2(!firstTicket.isEmpty(), first.body.constData());
    QVERIFY(first.body.contains(R"(name="username")"));
    QVERIFY(first.body.contains(R"(name="password")"));
    // Anchored at both ends, so the attributes must be exactly these, in this order: a missing
    // HttpOnly or an added attribute fails the match.
    QVERIFY(QRegularExpression("^ZELPORTAL=[0-9a-f]{16,}; Path=/; HttpOnly; SameSite=Strict$")
                .match(first.header("Set-Cookie"))
                .hasMatch());

    // A second fetch must bring another ticket, since a ticket is good for one sign-in only.
    QString secondTicket;
    server_.fetchLoginForm(&secondTicket);
    QVERIFY(!secondTicket.isEmpty());
    QVERIFY(secondTicket != firstTicket);
}

// Each refused row departs from the accepted first row in a single point, so a failure names the
// check that is broken.
void TestZelBuilddServer::authentication_data()
{
    QTest::addColumn<QByteArray>("user");
    QTest::addColumn<QByteArray>("secret");
    QTest::addColumn<bool>("sendPortalCookie");
    QTest::addColumn<bool>("ticketUsedBefore");
    QTest::addColumn<bool>("accepted");

    QTest::newRow("right credentials") << QByteArray("alice") << password << true << false << true;
    QTest::newRow("wrong password")
        << QByteArray("alice") << QByteArray("guess") << true << false << false;
    QTest::newRow("unknown user") << QByteArray("mallory") << password << true << false << false;
    QTest::newRow("no portal cookie") << QByteArray("alice") << password << false << false << false;
    QTest::newRow("ticket used before") << QByteArray("alice") << password << true << true << false;
}

void TestZelBuilddServer::authentication()
{
    QFETCH(QByteArray, user);
    QFETCH(QByteArray, secret);
    QFETCH(bool, sendPortalCookie);
    QFETCH(bool, ticketUsedBefore);
    QFETCH(bool, accepted);

    QString ticket;
    const auto portalCookie = server_.fetchLoginForm(&ticket).cookie("ZELPORTAL");
    QVERIFY(!portalCookie.isEmpty());
    // Spends the ticket in a sign-in that must succeed. Without the 302 check the row would prove
    // nothing, because the attempt below could then be refused for some reason other than reuse.
    if (ticketUsedBefore)
        QCOMPARE(server_.authenticate(ticket, "alice", password, portalCookie).status, 302);

    // An empty byte array stands for sending no cookie at all.
    const auto reply = server_.authenticate(
        ticket, user, secret, sendPortalCookie ? portalCookie : QByteArray());
    QVERIFY(reply.finished);
    // Success is a redirect to /signin that carries the single sign-on cookie and no body.
    if (accepted) {
        QCOMPARE(reply.status, 302);
        QCOMPARE(reply.header("Location"), QByteArray("/signin"));
        QVERIFY(QRegularExpression("^ZELSSO=[0-9a-f]{16,}; Path=/; HttpOnly; SameSite=Strict$")
                    .match(reply.header("Set-Cookie"))
                    .hasMatch());
        QVERIFY(reply.body.isEmpty());
    } else {
        // A refused sign-in is not an HTTP error: the login form comes back with status 200. A
        // client has to tell the outcomes apart by the redirect and the ZELSSO cookie.
        QCOMPARE(reply.status, 200);
        QVERIFY(!reply.hasHeader("Location"));
        QVERIFY(reply.cookie("ZELSSO").isEmpty());
        // The new form needs a new ticket, or the user could not try again after a ticket had been
        // used up.
        const auto newTicket = ticketField.match(QString::fromUtf8(reply.body)).captured(1);
        QVERIFY2(!newTicket.isEmpty() && newTicket != ticket, "a failed sign-in offers a new form");
    }
}

// Walks the whole sign-in by hand: the form yields a ticket and ZELPORTAL, authentication turns
// them into ZELSSO, and /signin trades that for ZELSESSION, the cookie the service endpoints ask
// for.
void TestZelBuilddServer::signInTurnsSsoTicketIntoSession()
{
    QString ticket;
    const auto portalCookie = server_.fetchLoginForm(&ticket).cookie("ZELPORTAL");
    const auto ssoTicket
        = server_.authenticate(ticket, "alice", password, portalCookie).cookie("ZELSSO");
    QVERIFY(!ssoTicket.isEmpty());

    // The cookie is sent with "; Path=/" still attached, as by a client that echoes Set-Cookie
    // back unparsed. The server has to take it in that form.
    const auto signedIn
        = server_.send("GET", QString("/signin"), "ZELSSO=" + ssoTicket + "; Path=/");
    QCOMPARE(signedIn.status, 200);
    QVERIFY(signedIn.header("Content-Type").startsWith("application/json"));
    QCOMPARE(signedIn.json()["user"].toString(), QString("alice"));
    QVERIFY(QRegularExpression("^ZELSESSION=[0-9a-f]{16,}; Path=/; HttpOnly; SameSite=Strict$")
                .match(signedIn.header("Set-Cookie"))
                .hasMatch());

    // The same ticket is presented once more after it has served, then no cookie at all. Both must
    // get the same 401 and no session, which shows that a single sign-on ticket works once.
    for (const auto& cookie : { "ZELSSO=" + ssoTicket, QByteArray() }) {
        const auto refused = server_.send("GET", QString("/signin"), cookie);
        QCOMPARE(refused.status, 401);
        QCOMPARE(refused.json()["error"].toString(), QString("not signed in"));
        QVERIFY(refused.cookie("ZELSESSION").isEmpty());
    }
}

// In the templates %1 stands for the session id, which exists only once the test has signed in.
// The accepted rows cover stray blanks and neighbouring cookies.
void TestZelBuilddServer::sessionCookieForms_data()
{
    QTest::addColumn<QString>("cookieTemplate");
    QTest::addColumn<QByteArray>("authorization");
    QTest::addColumn<int>("status");

    QTest::newRow("plain pair") << "ZELSESSION=%1" << QByteArray() << 200;
    QTest::newRow("echoed set-cookie") << "ZELSESSION=%1; Path=/" << QByteArray() << 200;
    QTest::newRow("among other cookies")
        << " theme=dark ;ZELSESSION=%1 ; x=y" << QByteArray() << 200;
    QTest::newRow("no cookie") << QString() << QByteArray() << 401;
    // Puts one extra 0 before a valid id. The value still looks like hex digits and ends in the
    // real id, so only an exact comparison refuses it.
    QTest::newRow("near-miss session") << "ZELSESSION=0%1" << QByteArray() << 401;
    // The credentials are right, which shows that a Basic header cannot take the place of a
    // session.
    QTest::newRow("basic auth instead")
        << QString() << QByteArray("Basic " + QByteArray("alice:" + password).toBase64()) << 401;
}

void TestZelBuilddServer::sessionCookieForms()
{
    QFETCH(QString, cookieTemplate);
    QFETCH(QByteArray, authorization);
    QFETCH(int, status);

    const auto trace = server_.signIn();
    QVERIFY(!trace.sessionId.isEmpty());
    QList<QPair<QByteArray, QByteArray>> headers;
    if (!authorization.isEmpty())
        headers.append({ "Authorization", authorization });
    // The empty template is kept apart because QString::arg() prints a warning when the string has
    // no %1 to replace.
    const auto cookie = cookieTemplate.isEmpty()
        ? QByteArray()
        : cookieTemplate.arg(QString::fromLatin1(trace.sessionId)).toUtf8();
    const auto reply = server_.send("GET", QString("/properties"), cookie, {}, headers);

    QCOMPARE(reply.status, status);
    QVERIFY(reply.header("Content-Type").startsWith("application/json"));
    // This header would make a browser open its own password dialog, so it must be absent from the
    // 401 replies as well.
    QVERIFY(!reply.hasHeader("WWW-Authenticate"));
    if (status == 200)
        QCOMPARE(reply.body, QByteArray(propertiesJson));
    else
        QCOMPARE(reply.json()["error"].toString(), QString("not signed in"));
}

// The project id 00ff is made up. The expected answer is nevertheless 401 and not 404, so the
// session must be checked before the project is looked up.
void TestZelBuilddServer::serviceEndpointsNeedSession_data()
{
    QTest::addColumn<QByteArray>("verb");
    QTest::addColumn<QString>("pathAndQuery");

    QTest::newRow("upload") << QByteArray("POST") << "/upload?pSet[os]=linux&pSet[qt]=5.15";
    QTest::newRow("status") << QByteArray("GET") << "/status?project=00ff";
    QTest::newRow("download") << QByteArray("GET") << "/download?project=00ff&file=x.zip";
}

void TestZelBuilddServer::serviceEndpointsNeedSession()
{
    QFETCH(QByteArray, verb);
    QFETCH(QString, pathAndQuery);
    // The archive is a valid one, so the upload row can only be refused for its bogus session.
    const auto archive = zipBytes({ { "/p/CMakeLists.txt", cmakeProject({}) } });
    const auto reply = server_.send(verb, pathAndQuery, "ZELSESSION=bogus", archive);
    QCOMPARE(reply.status, 401);
    QCOMPARE(reply.json()["error"].toString(), QString("not signed in"));
    QVERIFY(!reply.hasHeader("WWW-Authenticate"));
}

void TestZelBuilddServer::builtProjectCanBeDownloaded()
{
    const auto session = server_.signIn().sessionHeader();
    const auto queued = server_.upload(session, helloProject("hello from the test\n"));
    QCOMPARE(queued.status, 200);
    const auto project = queued.json()["project"].toString();
    QVERIFY(QRegularExpression("^[0-9a-f]{16,}$").match(project).hasMatch());
    const auto firstResult = queued.json()["results"].toArray().first().toObject();
    QCOMPARE(firstResult["status"].toString(), QString("queued"));
    QCOMPARE(firstResult["log"].toString(), QString());
    QCOMPARE(firstResult["binaries"].toArray(), QJsonArray());

    const auto result = server_.waitForBuild(project, session, buildTimeoutMs).result();
    QVERIFY2(result["status"] == "finished", qPrintable(result["log"].toString()));
    // Named after the archive the client uploaded (project.zip).
    const auto binary = QString("project-linux.zip");
    QCOMPARE(result["binaries"].toArray(), QJsonArray { binary });
    QVERIFY(result["log"].toString().contains("cmake --install"));
    // The journal's lines: the request with its user and project, the build's changes of state.
    const auto journal = QString::fromUtf8(server_.errors());
    for (const auto& line : { "POST /upload 200 \\d+ms user=alice project=" + project + "\n",
             "zel-buildd: build " + project + " building \\d+ms user=alice\n",
             "zel-buildd: build " + project + " finished \\d+ms user=alice\n" })
        QVERIFY2(QRegularExpression(line).match(journal).hasMatch(), qPrintable(line + journal));

    const auto download
        = server_.send("GET", QString("/download?project=" + project + "&file=" + binary), session);
    QCOMPARE(download.status, 200);
    QCOMPARE(download.header("Content-Type"), QByteArray("application/octet-stream"));
    QCOMPARE(download.header("content-disposition"),
        QByteArray("attachment; filename=\"" + binary.toUtf8() + "\""));
    const auto files = unzipBytes(download.body);
    QCOMPARE(files.keys(),
        QStringList({ "bin/", "bin/run.sh", "share/", "share/absolute/", "share/absolute/hello.txt",
            "share/hello/", "share/hello/hello.txt" }));
    QCOMPARE(files["share/hello/hello.txt"].data, QByteArray("hello from the test\n"));
    QVERIFY(files["bin/run.sh"].permissions & QFile::ExeOwner);
    QVERIFY(!(files["share/hello/hello.txt"].permissions & QFile::ExeOwner));

    for (const auto& foreignName : { QString("../../users"), QString("x.zip") }) {
        const auto refused
            = server_.send("GET", "/download?project=" + project + "&file=" + foreignName, session);
        QCOMPARE(refused.status, 404);
    }
}

void TestZelBuilddServer::installIsRelativeToThePrefix_data()
{
    QTest::addColumn<QByteArray>("rules");
    QTest::addColumn<QString>("status");
    // A file of the result and its content, when the build finishes.
    QTest::addColumn<QString>("file");
    QTest::addColumn<QByteArray>("content");
    // What the log holds, and (when not empty) what it must not hold.
    QTest::addColumn<QString>("logHolds");
    QTest::addColumn<QString>("logLacks");
    // What the upload's query adds to the target's selection.
    QTest::addColumn<QString>("options");

    QTest::newRow("a package file points at the prefix")
        << QByteArray("file(WRITE ${CMAKE_BINARY_DIR}/t.pc \"prefix=${CMAKE_INSTALL_PREFIX}\\n\")\n"
                      "install(FILES ${CMAKE_BINARY_DIR}/t.pc DESTINATION lib/pkgconfig)")
        << "finished"
        << "lib/pkgconfig/t.pc" << QByteArray("prefix=/usr/local\n") << "packed the installed files"
        << "warning" << QString();
    QTest::newRow("the upload's build type, options and prefix")
        << QByteArray("file(WRITE ${CMAKE_BINARY_DIR}/t.pc "
                      "\"${CMAKE_BUILD_TYPE} ${GREETING} ${CMAKE_INSTALL_PREFIX}\\n\")\n"
                      "install(FILES ${CMAKE_BINARY_DIR}/t.pc DESTINATION lib/pkgconfig)")
        << "finished"
        << "lib/pkgconfig/t.pc" << QByteArray("Debug hi; $(there) /opt/t\n")
        << "-DCMAKE_BUILD_TYPE=Debug -DGREETING=hi; $(there) -DCMAKE_INSTALL_PREFIX=/opt/t\n"
        << "warning"
        << "&buildType=Debug&define=GREETING%3Dhi%3B%20%24(there)&define=CMAKE_INSTALL_PREFIX=/opt/"
           "t";
    QTest::newRow("a text file holding the build folder is named")
        << QByteArray(
               "file(WRITE ${CMAKE_BINARY_DIR}/where.cmake \"set(d ${CMAKE_BINARY_DIR})\\n\")\n"
               "install(FILES ${CMAKE_BINARY_DIR}/where.cmake DESTINATION lib/cmake/t)")
        << "finished"
        << "lib/cmake/t/where.cmake" << QByteArray()
        << "(the project's install rules wrote it): lib/cmake/t/where.cmake\n"
        << QString() << QString();
    QTest::newRow("files outside the prefix fail the build")
        << QByteArray("file(WRITE ${CMAKE_BINARY_DIR}/t.conf x)\n"
                      "install(FILES ${CMAKE_BINARY_DIR}/t.conf DESTINATION /etc/t)\n"
                      "install(FILES ${CMAKE_BINARY_DIR}/t.conf DESTINATION etc)")
        << "failed" << QString() << QByteArray()
        << "zel-buildd: the install wrote files outside the prefix /usr/local (etc)" << QString()
        << QString();
}

// The result is what `cmake --install` with DESTDIR leaves below the prefix, as a packager
// builds it, and the log names installed files that hold the service's own paths.
void TestZelBuilddServer::installIsRelativeToThePrefix()
{
    QFETCH(QByteArray, rules);
    QFETCH(QString, status);
    QFETCH(QString, file);
    QFETCH(QByteArray, content);
    QFETCH(QString, logHolds);
    QFETCH(QString, logLacks);
    QFETCH(QString, options);
    const auto session = server_.signIn(alice).sessionHeader();
    const auto queued
        = server_.upload(session, zipBytes({ { "/p/CMakeLists.txt", cmakeProject(rules) } }),
            "pSet[os]=linux&pSet[qt]=5.15" + options);
    QCOMPARE(queued.status, 200);
    const auto project = queued.json()["project"].toString();
    const auto result = server_.waitForBuild(project, session, buildTimeoutMs).result();
    const auto log = result["log"].toString();
    QVERIFY2(result["status"].toString() == status, qPrintable(log));
    QVERIFY2(log.contains(logHolds), qPrintable(log));
    QVERIFY2(logLacks.isEmpty() || !log.contains(logLacks), qPrintable(log));
    if (file.isEmpty())
        return;
    const auto download
        = server_.send("GET", "/download?project=" + project + "&file=project-linux.zip", session);
    const auto files = unzipBytes(download.body);
    QVERIFY2(files.contains(file), qPrintable(files.keys().join(' ')));
    if (!content.isEmpty())
        QCOMPARE(files[file].data, content);
}

void TestZelBuilddServer::smallHostDiskIsNamed_data()
{
    QTest::addColumn<QString>("buildDiskMiB");
    QTest::addColumn<QByteArray>("rules");
    QTest::addColumn<QString>("logEnd");

    QTest::newRow("a build disk larger than the host's free space")
        << "128" << QByteArray() << "the service has \\d+ MiB of free disk, a build needs 128\n$";
    // The build's own disk holds the 30 MiB; the packed copy meets the full host.
    QTest::newRow("packing onto a full host")
        << "40"
        << QByteArray("install(CODE \"file(MAKE_DIRECTORY "
                      "\\$ENV{DESTDIR}\\${CMAKE_INSTALL_PREFIX}/share)\n"
                      "execute_process(COMMAND head -c 31457280 /dev/urandom OUTPUT_FILE "
                      "\\$ENV{DESTDIR}\\${CMAKE_INSTALL_PREFIX}/share/big.bin)\")")
        << "zel-buildd: cannot pack share/big.bin: the service's disk is full\n$";
}

// With the work folder on a file system of 64 MiB, a build's disk is held on the host when
// it is made, and a write that meets the full host says so.
void TestZelBuilddServer::smallHostDiskIsNamed()
{
    QFETCH(QString, buildDiskMiB);
    QFETCH(QByteArray, rules);
    QFETCH(QString, logEnd);
    if (::geteuid() != 0)
        QSKIP("a build's own disk needs root");
    QTemporaryDir dir;
    const auto image = dir.filePath("host.img");
    const auto mounted = dir.filePath("host");
    QVERIFY(QDir().mkpath(mounted));
    QProcess tool;
    for (const auto& command : { QStringList { "truncate", "-s", "64M", image },
             QStringList { "mkfs.ext4", "-q", "-m", "0", image },
             QStringList { "mount", "-o", "loop", image, mounted } }) {
        tool.start(command.first(), command.mid(1));
        QVERIFY2(tool.waitForFinished(60000) && tool.exitCode() == 0,
            qPrintable(command.join(' ') + ": " + tool.readAllStandardError()));
    }
    const std::shared_ptr<void> unmount(
        nullptr, [&](void*) { QProcess::execute("umount", { mounted }); });
    BuildService service;
    BuildService::Options options;
    options.accounts = { alice };
    options.workFolder = mounted + "/work";
    options.arguments = QStringList { "--build-disk", buildDiskMiB };
    QByteArray session;
    const auto error = service.startSignedIn(options, &session);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const auto queued
        = service.upload(session, zipBytes({ { "/p/CMakeLists.txt", cmakeProject(rules) } }));
    QCOMPARE(queued.status, 200);
    const auto result
        = service.waitForBuild(queued.json()["project"].toString(), session, buildTimeoutMs)
              .result();
    const auto log = result["log"].toString();
    QCOMPARE(result["status"].toString(), QString("failed"));
    QVERIFY2(QRegularExpression(logEnd).match(log).hasMatch(), qPrintable(log));
    QCOMPARE(service.stop(), int(zelbuildd::ExitSuccess));
}

// The archives are well formed and their uploads are accepted; what is wrong with them lies in the
// project. The rows break the configure step, the install step and the search for a top
// CMakeLists.txt, and each names text the log must contain.
void TestZelBuilddServer::failedBuildsSayWhy_data()
{
    QTest::addColumn<QByteArray>("archive");
    QTest::addColumn<QString>("logLine");

    QTest::newRow("configure error") << zipBytes({ { "/w/p/CMakeLists.txt",
        cmakeProject("message(FATAL_ERROR \"zel-test-configure-broke\")") } })
                                     << "zel-test-configure-broke";
    QTest::newRow("install error") << zipBytes(
        { { "/w/p/CMakeLists.txt", cmakeProject("install(FILES absent.txt DESTINATION x)") } })
                                   << "the install step failed";
    QTest::newRow("no CMakeLists.txt at the root")
        << zipBytes({ { "/w/p/src/main.cpp", "int main() {}\n" }, { "/w/p/src/a.h", "" } })
        << "no CMakeLists.txt";
}

void TestZelBuilddServer::failedBuildsSayWhy()
{
    QFETCH(QByteArray, archive);
    QFETCH(QString, logLine);
    const auto session = server_.signIn().sessionHeader();
    const auto queued = server_.upload(session, archive);
    // Status 200 says only that the build was queued. The failure shows up later, in the project's
    // status and log, in contrast to the 400 of refusedArchivesLeaveNothingBehind.
    QCOMPARE(queued.status, 200);
    const auto project = queued.json()["project"].toString();
    const auto result = server_.waitForBuild(project, session, buildTimeoutMs).result();
    QCOMPARE(result["status"].toString(), QString("failed"));
    QVERIFY2(result["log"].toString().contains(logLine), qPrintable(result["log"].toString()));
    QCOMPARE(result["binaries"].toArray(), QJsonArray());
}

void TestZelBuilddServer::buildTimeLimitStopsBuild()
{
    BuildService impatient;
    QByteArray session;
    const auto error = impatient.startSignedIn({ alice }, { "--build-timeout", "1" }, &session);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const auto queued = impatient.upload(session,
        zipBytes({ { "/p/CMakeLists.txt", cmakeProject("execute_process(COMMAND sleep 60)") } }));
    QCOMPARE(queued.status, 200);
    QElapsedTimer clock;
    clock.start();
    const auto project = queued.json()["project"].toString();
    const auto result = impatient.waitForBuild(project, session, buildTimeoutMs).result();
    QCOMPARE(result["status"].toString(), QString("failed"));
    QVERIFY2(result["log"].toString().contains("time limit of 1 s"),
        qPrintable(result["log"].toString()));
    QVERIFY(clock.elapsed() < 20000);
    QCOMPARE(impatient.stop(), int(zelbuildd::ExitSuccess));
}

void TestZelBuilddServer::buildStepRunsOnTheCpusOfTheService_data()
{
    QTest::addColumn<int>("cpus");
    QTest::addColumn<QString>("jobs");
    QTest::addColumn<int>("parallel");
    QTest::addRow("one CPU") << 1 << "1" << 1;
    QTest::addRow("two CPUs") << 2 << "1" << 2;
    QTest::addRow("two CPUs for two builds at once") << 2 << "2" << 1;
}

// Started under taskset, as a unit's CPUAffinity= or a cgroup cpuset would start it.
void TestZelBuilddServer::buildStepRunsOnTheCpusOfTheService()
{
    QFETCH(int, cpus);
    QFETCH(QString, jobs);
    QFETCH(int, parallel);
    const auto cpuList = ownCpus(cpus);
    if (cpuList.isEmpty())
        QSKIP("this test may run on fewer CPUs than the row needs");
    BuildService service;
    BuildService::Options options;
    options.launcher = QStringList { "taskset", "-c", cpuList };
    options.arguments = QStringList { "--jobs", jobs };
    QByteArray session;
    const auto error = service.startSignedIn(options, &session);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const auto queued
        = service.upload(session, zipBytes({ { "/p/CMakeLists.txt", cmakeProject({}) } }));
    QCOMPARE(queued.status, 200);
    const auto result
        = service.waitForBuild(queued.json()["project"].toString(), session, buildTimeoutMs)
              .result();
    const auto log = result["log"].toString();
    QVERIFY2(result["status"] == "finished", qPrintable(log));
    QVERIFY2(log.contains(QString(" --parallel %1\n").arg(parallel)), qPrintable(log));
    QCOMPARE(service.stop(), int(zelbuildd::ExitSuccess));
}

void TestZelBuilddServer::unknownTargetIsRejected()
{
    const auto session = server_.signIn().sessionHeader();
    const auto archive = zipBytes({ { "/p/CMakeLists.txt", cmakeProject({}) } });
    for (const auto& selection : { QString("pSet[os]=beos&pSet[qt]=5.15"),
             QString("pSet[os]=linux&pSet[qt]=4.8"), QString("pSet[os]=linux") }) {
        const auto reply = server_.upload(session, archive, selection);
        QCOMPARE(reply.status, 400);
        QCOMPARE(reply.json()["error"].toString(), QString("unknown target"));
    }
    for (const auto& options :
        { QString("buildType=Re%20lease"), QString("define=A-B=1"), QString("define=NOVALUE"),
            QString("define=A=two%0Alines"), QString("define=CMAKE_INSTALL_PREFIX=opt"),
            QString("define=CMAKE_INSTALL_PREFIX=/opt/../etc") }) {
        const auto reply
            = server_.upload(session, archive, "pSet[os]=linux&pSet[qt]=5.15&" + options);
        QVERIFY2(reply.status == 400, qPrintable(options));
        QVERIFY2(reply.json()["error"].toString().contains(
                     options.contains("PREFIX") ? "CMAKE_INSTALL_PREFIX" : "a "),
            qPrintable(reply.json()["error"].toString()));
    }
}

void TestZelBuilddServer::unknownProjectOrFileIsNotFound_data()
{
    QTest::addColumn<QString>("pathAndQuery");

    QTest::newRow("status of unknown project") << "/status?project=0123456789abcdef";
    QTest::newRow("status without project") << "/status";
    QTest::newRow("download from unknown project")
        << "/download?project=0123456789abcdef&file=0123456789abcdef-linux.zip";
    QTest::newRow("unrouted path") << "/nothing/here";
}

// The request carries a valid session, so the 404 concerns the project or path itself. The error
// must come as a JSON object even for a path with no handler.
void TestZelBuilddServer::unknownProjectOrFileIsNotFound()
{
    QFETCH(QString, pathAndQuery);
    const auto reply = server_.send("GET", QString(pathAndQuery), server_.signIn().sessionHeader());
    QCOMPARE(reply.status, 404);
    QVERIFY(reply.json().contains("error"));
}

// The harmful entries aim at a file named canary, and each row gives a piece of the reason the log
// must state.
void TestZelBuilddServer::refusedArchivesLeaveNothingBehind_data()
{
    QTest::addColumn<QByteArray>("archive");
    QTest::addColumn<QString>("reason");

    const ZipEntry cmakeLists { "/home/u/proj/CMakeLists.txt", cmakeProject({}) };
    // The first ".." cancels proj and the other three climb above the folder where the archive is
    // unpacked.
    QTest::newRow("relative dot-dot") << zipBytes(
        { { "proj/CMakeLists.txt", cmakeProject({}) }, { "proj/../../../../canary", "escaped" } })
                                      << "\"..\"";
    // Of the six "..", three cancel home, u and proj, and the remaining three lead above the root.
    // Stripping the leading slash alone would not stop it.
    QTest::newRow("absolute path escaping the root")
        << zipBytes({ cmakeLists, { "/home/u/proj/../../../../../../canary", "escaped" } })
        << "\"..\"";
    // The mode 0120777 is octal for a symbolic link; in a zip such an entry's content is the
    // link's target.
    QTest::newRow("symbolic link")
        << zipBytes({ cmakeLists, { "/home/u/proj/link", "../../../canary", 0120777 } })
        << "symbolic link";
    // The C++ escapes spell ..\..\canary: one ordinary file name on Unix, but a climb of two
    // folders where the backslash separates paths.
    QTest::newRow("backslash") << zipBytes(
        { cmakeLists, { "/home/u/proj/..\\..\\canary", "escaped" } })
                               << "backslash";
    // Starts with PK like a real zip, so a look at the first two bytes is not enough to refuse it.
    QTest::newRow("not a zip") << QByteArray("PK but not really") << "not a zip";
}

void TestZelBuilddServer::refusedArchivesLeaveNothingBehind()
{
    QFETCH(QByteArray, archive);
    QFETCH(QString, reason);
    const auto session = server_.signIn().sessionHeader();
    // Taken after the sign-in, so anything signing in may write does not count as a change. A
    // build still running on the shared server would alter the listing as well, so tests placed
    // before this one must wait for their builds to end.
    const auto before = treeBelow(server_.folder());

    const auto reply = server_.upload(session, archive);
    QCOMPARE(reply.status, 400);
    // No project id is handed out, so there is nothing to ask the status of; the whole outcome is
    // in this reply.
    QCOMPARE(reply.json()["project"].toString(), QString());
    const auto result = reply.json()["results"].toArray().first().toObject();
    QCOMPARE(result["status"].toString(), QString("refused"));
    QVERIFY2(result["log"].toString().contains(reason), qPrintable(result["log"].toString()));
    QCOMPARE(result["binaries"].toArray(), QJsonArray());

    QVERIFY(!QFileInfo::exists(server_.folder() + "/canary"));
    // Covers leftovers under any name, such as a half-unpacked folder or the stored upload, and
    // not just an escaped canary.
    QCOMPARE(treeBelow(server_.folder()), before);
}

void TestZelBuilddServer::oversizedUploadIsRefused()
{
    const auto session = server_.signIn().sessionHeader();
    // The limit the targets reply publishes is the one enforced.
    const auto published
        = server_.send("GET", QString("/properties"), session).json()["uploadLimit"].toDouble();
    // JSON numbers are read as doubles. 536870912 is far below 2^53, so it is held exactly and the
    // cast loses nothing.
    QCOMPARE(qint64(published), qint64(512) * 1024 * 1024);
    // A bare socket is used because the declared length and the bytes sent have to differ, which
    // an ordinary HTTP client would not allow.
    QTcpSocket socket;
    socket.connectToHost("127.0.0.1", static_cast<quint16>(server_.port()));
    QVERIFY(socket.waitForConnected(replyTimeoutMs));
    // Refused on the declared length, before the client has to send half a gigabyte.
    const qint64 bodyBytes = qint64(512) * 1024 * 1024 + 1;
    // Declares 536870913 bytes, one more than the limit allows.
    socket.write("POST /upload?pSet[os]=linux&pSet[qt]=5.15 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                 "Cookie: "
        + session + "\r\nContent-Type: application/zip\r\nContent-Length: "
        + QByteArray::number(bodyBytes) + "\r\n\r\n");
    // Sends only 64 KiB of the promised body. A server that waited for the rest would not answer,
    // and the wait below would time out.
    socket.write(QByteArray(64 * 1024, '\0'));
    QByteArray response;
    // The condition runs once per poll: the comma expression first appends what has arrived, then
    // tests the whole text, so a reply split over several reads is still recognised. Polling ends
    // when a JSON body begins after the headers or the server has closed the connection.
    QTRY_VERIFY_WITH_TIMEOUT(
        (response += socket.readAll(),
            response.contains("\r\n\r\n{") || socket.state() == QAbstractSocket::UnconnectedState),
        replyTimeoutMs);
    QVERIFY2(response.startsWith("HTTP/1.1 413"), response.constData());
    // No partly received upload may remain in the folder for incoming files.
    QVERIFY(QDir(server_.workFolder() + "/.incoming").isEmpty());
}

void TestZelBuilddServer::projectsListsTheCallersOwnNewestFirst()
{
    const auto aliceSession = server_.signIn(alice).sessionHeader();
    const auto bobSession = server_.signIn(bob).sessionHeader();
    const auto archive = zipBytes({ { "/p/CMakeLists.txt", cmakeProject({}) } });
    QStringList uploaded;
    for (int i = 0; i < 2; ++i) {
        const auto queued = server_.upload(aliceSession, archive);
        QCOMPARE(queued.status, 200);
        // Prepending keeps the newest project first, the order the listing is expected to have.
        // Waiting for each build before the next upload lets the last check expect finished.
        uploaded.prepend(queued.json()["project"].toString());
        server_.waitForBuild(uploaded.first(), aliceSession, buildTimeoutMs);
    }
    // Bob's build is not waited for and may still be running when the next test starts; the
    // listing must leave it out because of its owner, whatever its status.
    const auto bobs = server_.upload(bobSession, archive).json()["project"].toString();
    QVERIFY(!bobs.isEmpty());

    const auto reply = server_.send("GET", QString("/projects"), aliceSession);
    QCOMPARE(reply.status, 200);
    QStringList listed;
    for (const auto& entry : reply.json()["projects"].toArray()) {
        const auto project = entry.toObject();
        listed << project["project"].toString();
        QCOMPARE(project["name"].toString(), QString("project"));
        QCOMPARE(project["os"].toString(), QString("linux"));
        QVERIFY(QDateTime::fromString(project["created"].toString(), Qt::ISODateWithMs).isValid());
    }
    QVERIFY2(!listed.contains(bobs), qPrintable(listed.join(' ')));
    // Earlier rows of this test case may have left projects of their own: the two
    // uploaded here come first, the newer one first.
    QCOMPARE(listed.mid(0, 2), uploaded);
    QCOMPARE(reply.json()["projects"].toArray().first().toObject()["status"].toString(),
        QString("finished"));
}

void TestZelBuilddServer::cancelStopsTheOwnersBuild()
{
    const auto aliceSession = server_.signIn(alice).sessionHeader();
    const auto bobSession = server_.signIn(bob).sessionHeader();
    const auto slow
        = zipBytes({ { "/p/CMakeLists.txt", cmakeProject("execute_process(COMMAND sleep 60)") } });
    const auto running = server_.upload(aliceSession, slow).json()["project"].toString();
    // One build of a user runs at a time: the second waits behind the first.
    const auto waiting = server_.upload(aliceSession, slow).json()["project"].toString();
    QVERIFY(!running.isEmpty() && !waiting.isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(server_.send("GET", "/status?project=" + running, aliceSession)
                                  .result()["status"]
                                  .toString(),
        QString("building"), buildTimeoutMs);

    const auto stranger = server_.send("POST", "/cancel?project=" + running, bobSession);
    QCOMPARE(stranger.status, 404);
    QCOMPARE(stranger.json()["error"].toString(), QString("unknown project"));

    const auto queuedCancel = server_.send("POST", "/cancel?project=" + waiting, aliceSession);
    QCOMPARE(queuedCancel.status, 200);
    QCOMPARE(queuedCancel.result()["status"].toString(), QString("cancelled"));
    QVERIFY(queuedCancel.result()["log"].toString().contains("cancelled by its owner"));

    QElapsedTimer clock;
    clock.start();
    QCOMPARE(server_.send("POST", "/cancel?project=" + running, aliceSession).status, 200);
    const auto ended = server_.waitForBuild(running, aliceSession, buildTimeoutMs).result();
    QCOMPARE(ended["status"].toString(), QString("cancelled"));
    QVERIFY2(ended["log"].toString().endsWith("zel-buildd: the build was cancelled by its owner\n"),
        qPrintable(ended["log"].toString()));
    QVERIFY(clock.elapsed() < 30000);

    const auto again = server_.send("POST", "/cancel?project=" + running, aliceSession);
    QCOMPARE(again.status, 409);
    QCOMPARE(again.json()["error"].toString(), QString("the build has already ended"));
}

void TestZelBuilddServer::waitingStatusAnswersOnChange()
{
    const auto session = server_.signIn().sessionHeader();
    const auto paced = zipBytes({ { "/p/CMakeLists.txt",
        cmakeProject("message(\"zel-test-first\")\n"
                     "execute_process(COMMAND sleep 2)\n"
                     "message(\"zel-test-second\")\n"
                     "execute_process(COMMAND sleep 2)\n"
                     "message(FATAL_ERROR \"zel-test-last\")") } });
    const auto project = server_.upload(session, paced).json()["project"].toString();
    QVERIFY(!project.isEmpty());
    const auto waitFor = [&](const QJsonObject& seen) {
        return server_.send("GET",
            QString("/status?project=%1&wait=20&seen=%2&after=%3")
                .arg(project, seen["status"].toString())
                .arg(qint64(seen["logEnd"].toDouble())),
            session);
    };
    auto seen = server_.send("GET", "/status?project=" + project, session).result();
    while (!seen["log"].toString().contains("zel-test-first")) {
        const auto next = waitFor(seen);
        QCOMPARE(next.status, 200);
        QVERIFY2(next.result() != seen, "a waiting status request answered without a change");
        seen = next.result();
    }
    // The build now sleeps before its next line: the answer waits for that line.
    const auto grown = waitFor(seen).result();
    QVERIFY2(grown["log"].toString().contains("zel-test-second"), qPrintable(grown["log"].toString()));
    QCOMPARE(grown["status"].toString(), QString("building"));
    QVERIFY(grown["logEnd"].toDouble() > seen["logEnd"].toDouble());

    auto ended = waitFor(grown).result();
    while (ended["status"] == "building")
        ended = waitFor(ended).result();
    QCOMPARE(ended["status"].toString(), QString("failed"));
    QVERIFY(ended["log"].toString().contains("zel-test-last"));
    // The build's own time, from its acceptance to its end: past its two sleeps, and kept once it ended.
    QVERIFY2(ended["seconds"].toDouble() >= 4, qPrintable(QString::number(ended["seconds"].toDouble())));

    // Nothing to wait for once the build has ended, and an unknown project is not waited on.
    QElapsedTimer clock;
    clock.start();
    const auto endedAgain = waitFor(ended).result();
    QCOMPARE(endedAgain["status"].toString(), QString("failed"));
    QCOMPARE(endedAgain["seconds"], ended["seconds"]);
    QCOMPARE(server_.send("GET", "/status?project=0123&wait=20", session).status, 404);
    QVERIFY(clock.elapsed() < 15000);
}

// Uploads, waits for the build's end and gives its last status (the project id in
// "project").
QJsonObject buildOnce(BuildService& server, const QByteArray& session, const QByteArray& archive,
    const QString& query)
{
    const auto queued = server.upload(session, archive, query);
    if (queued.status != 200)
        return queued.json();
    const auto project = queued.json()["project"].toString();
    auto ended = server.waitForBuild(project, session, buildTimeoutMs).result();
    ended["project"] = project;
    return ended;
}

// The files of a finished build's archive below its "tree" folder.
QMap<QString, QByteArray> builtTree(
    BuildService& server, const QByteArray& session, const QJsonObject& ended)
{
    QMap<QString, QByteArray> tree;
    const auto download = server.send("GET",
        "/download?project=" + ended["project"].toString()
            + "&file=" + ended["binaries"].toArray().first().toString(),
        session);
    const auto files = unzipBytes(download.body);
    for (auto file = files.begin(); file != files.end(); ++file) {
        if (file.key().startsWith("tree/") && !file.key().endsWith('/'))
            tree.insert(file.key().mid(5), file.value().data);
    }
    return tree;
}

QString revisionOf(BuildService& server, const QByteArray& session, const QString& key)
{
    return server.send("GET", "/workspace?key=" + QUrl::toPercentEncoding(key), session)
        .json()["revision"]
        .toString();
}

void TestZelBuilddServer::deltaGivesTheTreeOfAWholeUpload()
{
    const auto session = server_.signIn().sessionHeader();
    const QString key = "delta tree/1";
    const auto first = buildOnce(server_, session,
        zipBytes({ { "/home/u/p/CMakeLists.txt", treeProject }, { "/home/u/p/same.txt", "same\n" },
            { "/home/u/p/changed.txt", "before\n" }, { "/home/u/p/sub/gone.txt", "gone\n" } }),
        workspaceQuery(key));
    QVERIFY2(first["status"] == "finished", QJsonDocument(first).toJson().constData());

    const auto listed
        = server_.send("GET", "/workspace?key=" + QUrl::toPercentEncoding(key), session);
    QCOMPARE(listed.status, 200);
    QMap<QString, QJsonObject> files;
    for (const auto& file : listed.json()["files"].toArray())
        files.insert(file.toObject()["path"].toString(), file.toObject());
    QCOMPARE(
        files.keys(), QStringList({ "CMakeLists.txt", "changed.txt", "same.txt", "sub/gone.txt" }));
    QCOMPARE(files["same.txt"]["size"].toInt(), 5);
    QCOMPARE(files["same.txt"]["sha256"].toString().toLatin1(),
        QCryptographicHash::hash("same\n", QCryptographicHash::Sha256).toHex());

    const auto delta = buildOnce(server_, session,
        zipBytes({ { "/elsewhere/p/CMakeLists.txt", treeProject },
            { "/elsewhere/p/changed.txt", "after\n" }, { "/elsewhere/p/sub/new.txt", "new\n" } }),
        workspaceQuery(key, listed.json()["revision"].toString(), { "sub/gone.txt" }));
    QVERIFY2(delta["status"] == "finished", qPrintable(delta["log"].toString()));
    QVERIFY2(delta["log"].toString().contains("zel-test-kept-build-folder"),
        qPrintable(delta["log"].toString()));

    const auto whole = buildOnce(server_, session,
        zipBytes({ { "/w/p/CMakeLists.txt", treeProject }, { "/w/p/same.txt", "same\n" },
            { "/w/p/changed.txt", "after\n" }, { "/w/p/sub/new.txt", "new\n" } }),
        "pSet[os]=linux&pSet[qt]=5.15");
    QVERIFY2(whole["status"] == "finished", qPrintable(whole["log"].toString()));
    const auto expected = builtTree(server_, session, whole);
    QCOMPARE(expected.keys(),
        QStringList({ "CMakeLists.txt", "changed.txt", "same.txt", "sub/new.txt" }));
    QCOMPARE(builtTree(server_, session, delta), expected);
}

void TestZelBuilddServer::workspacesOfOneKeyNeverMeet()
{
    const auto aliceSession = server_.signIn(alice).sessionHeader();
    const auto bobSession = server_.signIn(bob).sessionHeader();
    const QString key = "shared-name";
    const auto alices = buildOnce(server_, aliceSession,
        zipBytes({ { "/a/CMakeLists.txt", treeProject }, { "/a/alice.txt", "alice\n" } }),
        workspaceQuery(key));
    QVERIFY2(alices["status"] == "finished", qPrintable(alices["log"].toString()));
    const auto aliceRevision = revisionOf(server_, aliceSession, key);
    QVERIFY(!aliceRevision.isEmpty());
    QCOMPARE(server_.send("GET", "/workspace?key=" + key, bobSession).status, 404);
    // Bob cannot make a delta against Alice's workspace either.
    QCOMPARE(server_
                 .upload(bobSession, zipBytes({ { "/b/CMakeLists.txt", treeProject } }),
                     workspaceQuery(key, aliceRevision))
                 .status,
        409);

    const auto bobs = buildOnce(server_, bobSession,
        zipBytes({ { "/b/CMakeLists.txt", treeProject }, { "/b/bob.txt", "bob\n" } }),
        workspaceQuery(key));
    QVERIFY2(bobs["status"] == "finished", qPrintable(bobs["log"].toString()));
    QVERIFY2(!bobs["log"].toString().contains("zel-test-kept-build-folder"),
        qPrintable(bobs["log"].toString()));
    QCOMPARE(
        builtTree(server_, bobSession, bobs).keys(), QStringList({ "CMakeLists.txt", "bob.txt" }));
    QCOMPARE(revisionOf(server_, aliceSession, key), aliceRevision);
}

void TestZelBuilddServer::deltaAgainstAMissingWorkspaceIsRefused()
{
    BuildService cramped;
    QByteArray session;
    const auto error = cramped.startSignedIn({ alice }, { "--workspace-limit", "1" }, &session);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const auto archive = [](const QByteArray& seed) {
        // Incompressible, so that two such trees pass the limit of 1 MiB together.
        QByteArray filler;
        for (int i = 0; filler.size() < 700 * 1024; ++i)
            filler += QCryptographicHash::hash(
                seed + QByteArray::number(i), QCryptographicHash::Sha256);
        return zipBytes({ { "/p/CMakeLists.txt", treeProject }, { "/p/filler.bin", filler } });
    };
    const auto older = buildOnce(cramped, session, archive("older"), workspaceQuery("older"));
    QVERIFY2(older["status"] == "finished", qPrintable(older["log"].toString()));
    const auto olderRevision = revisionOf(cramped, session, "older");
    QVERIFY(!olderRevision.isEmpty());
    const auto newer = buildOnce(cramped, session, archive("newer"), workspaceQuery("newer"));
    QVERIFY2(newer["status"] == "finished", qPrintable(newer["log"].toString()));

    // The least recently used workspace made room for the newer one.
    QCOMPARE(cramped.send("GET", "/workspace?key=older", session).status, 404);
    QVERIFY(!revisionOf(cramped, session, "newer").isEmpty());
    const auto delta = zipBytes({ { "/p/CMakeLists.txt", treeProject } });
    const auto refused = cramped.upload(session, delta, workspaceQuery("older", olderRevision));
    QCOMPARE(refused.status, 409);
    QVERIFY2(refused.json()["error"].toString().contains("send the whole project"), refused.body);
    const auto stale = cramped.upload(session, delta, workspaceQuery("newer", olderRevision));
    QCOMPARE(stale.status, 409);
    QVERIFY2(stale.json()["error"].toString().contains("has changed"), stale.body);
    QCOMPARE(cramped.stop(), int(zelbuildd::ExitSuccess));
}

void TestZelBuilddServer::refusedDeltasLeaveTheWorkspace_data()
{
    QTest::addColumn<QByteArray>("archive");
    QTest::addColumn<QStringList>("gone");
    QTest::addColumn<QString>("reason");

    const ZipEntry cmakeLists { "/p/CMakeLists.txt", treeProject };
    QTest::newRow("gone name leaves the tree")
        << zipBytes({ cmakeLists }) << QStringList { "../../canary" } << "plain path";
    QTest::newRow("gone name is absolute")
        << zipBytes({ cmakeLists }) << QStringList { "/etc/passwd" } << "plain path";
    QTest::newRow("entry leaves the tree")
        << zipBytes({ cmakeLists, { "/p/../../../canary", "escaped" } }) << QStringList()
        << "\"..\"";
    QTest::newRow("symbolic link")
        << zipBytes({ cmakeLists, { "/p/link", "../../../canary", 0120777 } }) << QStringList()
        << "symbolic link";
    QTest::newRow("no CMakeLists.txt at the root")
        << zipBytes({ { "/p/a.txt", "a" } }) << QStringList() << "CMakeLists.txt";
    QTest::newRow("a file where the tree has a folder")
        << zipBytes({ cmakeLists, { "/p/sub", "file" } }) << QStringList()
        << "both a file and a folder";
}

// A refused delta is answered like a refused archive, and the workspace keeps its tree and
// revision.
void TestZelBuilddServer::refusedDeltasLeaveTheWorkspace()
{
    QFETCH(QByteArray, archive);
    QFETCH(QStringList, gone);
    QFETCH(QString, reason);
    const auto session = server_.signIn().sessionHeader();
    const QString key = "refused deltas";
    if (revisionOf(server_, session, key).isEmpty()) {
        const auto built = buildOnce(server_, session,
            zipBytes({ { "/p/CMakeLists.txt", treeProject }, { "/p/sub/kept.txt", "kept\n" } }),
            workspaceQuery(key));
        QVERIFY2(built["status"] == "finished", qPrintable(built["log"].toString()));
    }
    const auto revision = revisionOf(server_, session, key);
    const auto reply = server_.upload(session, archive, workspaceQuery(key, revision, gone));
    QCOMPARE(reply.status, 400);
    QCOMPARE(reply.result()["status"].toString(), QString("refused"));
    QVERIFY2(reply.result()["log"].toString().contains(reason), reply.body);
    QVERIFY(!QFileInfo::exists(server_.folder() + "/canary"));
    QCOMPARE(revisionOf(server_, session, key), revision);
}

void TestZelBuilddServer::failedBuildLeavesTheWorkspaceUsable()
{
    const auto session = server_.signIn().sessionHeader();
    const QString key = "fails first";
    const auto failed = buildOnce(server_, session,
        zipBytes(
            { { "/p/CMakeLists.txt", treeProject }, { "/p/broken", "" }, { "/p/a.txt", "a\n" } }),
        workspaceQuery(key));
    QCOMPARE(failed["status"].toString(), QString("failed"));
    QVERIFY(failed["log"].toString().contains("zel-test-broken"));

    const auto mended
        = buildOnce(server_, session, zipBytes({ { "/p/CMakeLists.txt", treeProject } }),
            workspaceQuery(key, revisionOf(server_, session, key), { "broken" }));
    QVERIFY2(mended["status"] == "finished", qPrintable(mended["log"].toString()));
    QVERIFY2(mended["log"].toString().contains("zel-test-kept-build-folder"),
        qPrintable(mended["log"].toString()));
    QCOMPARE(
        builtTree(server_, session, mended).keys(), QStringList({ "CMakeLists.txt", "a.txt" }));
}

void TestZelBuilddServer::diagnosticsHideSecrets()
{
    const auto trace = server_.signIn();
    QVERIFY(!trace.sessionId.isEmpty());
    QCOMPARE(server_.send("GET", QString("/properties"), trace.sessionHeader()).status, 200);
    QTRY_VERIFY_WITH_TIMEOUT(server_.errors().contains("GET /properties 200"), replyTimeoutMs);
    QVERIFY(QRegularExpression("GET /properties 200 \\d+ms user=alice\n")
                .match(QString::fromUtf8(server_.errors()))
                .hasMatch());
    // The sign-in's user name is a query value: not written.
    QVERIFY(QRegularExpression("GET /sso/auth 302 \\d+ms\n")
                .match(QString::fromUtf8(server_.errors()))
                .hasMatch());

    for (const QByteArray& secret : { password, QUrl::toPercentEncoding(password),
             trace.loginTicket.toUtf8(), trace.portalCookie, trace.ssoTicket, trace.sessionId,
             QByteArray("lt="), QByteArray("password=") }) {
        QVERIFY2(!server_.errors().contains(secret), secret.constData());
        QVERIFY2(!server_.output().contains(secret), secret.constData());
    }
}

void TestZelBuilddServer::httpsServerAnswers()
{
    // Without a TLS backend in Qt the client could not connect, so the test is skipped and does
    // not fail.
    if (!QSslSocket::supportsSsl())
        QSKIP("this Qt has no TLS backend");
    BuildService secure;
    BuildService::Options options;
    options.accounts = { alice };
    options.https = true;
    const auto error = secure.start(options);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QString ticket;
    const auto reply = secure.fetchLoginForm(&ticket);
    // A failed TLS handshake gives no HTTP status, so the network error is checked first and its
    // number printed.
    QVERIFY2(reply.error == QNetworkReply::NoError, qPrintable(QString::number(reply.error)));
    QCOMPARE(reply.status, 200);
    QVERIFY(!ticket.isEmpty());
    QVERIFY(!reply.cookie("ZELPORTAL").isEmpty());
    const auto trace = secure.signIn();
    QCOMPARE(secure.send("GET", "/properties", trace.sessionHeader()).status, 200);
    QCOMPARE(secure.stop(), int(zelbuildd::ExitSuccess));
}

// Connects by plain TCP and sends nothing, not even the start of a TLS handshake. The idle limit
// must therefore already apply before encryption is set up.
void TestZelBuilddServer::silentTlsClientIsDropped()
{
    BuildService secure;
    BuildService::Options options;
    options.accounts = { alice };
    options.https = true;
    options.arguments = QStringList { "--idle-timeout", "1" };
    const auto error = secure.start(options);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QTcpSocket silent;
    silent.connectToHost("127.0.0.1", static_cast<quint16>(secure.port()));
    QVERIFY(silent.waitForConnected(replyTimeoutMs));
    QElapsedTimer clock;
    clock.start();
    QVERIFY(silent.waitForDisconnected(replyTimeoutMs));
    // The idle limit is 1 s; 10 s leaves room for a slow machine while still showing that the
    // limit ended the connection. The login form fetched next proves that the server goes on
    // serving others.
    QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
    QString ticket;
    QCOMPARE(secure.fetchLoginForm(&ticket).status, 200);
    QCOMPARE(secure.stop(), int(zelbuildd::ExitSuccess));
}

void TestZelBuilddServer::sandboxIsRequired()
{
    QTemporaryDir dir;
    const auto usersFile = dir.filePath("users");
    QFile file(usersFile);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
    file.write(BuildService::userLine(alice));
    file.close();

    QProcess withoutBwrap;
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert("PATH", dir.path());
    withoutBwrap.setProcessEnvironment(environment);
    withoutBwrap.start(BuildService::binary(), { "--users", usersFile, "--port", "0" });
    QVERIFY(withoutBwrap.waitForFinished(replyTimeoutMs));
    QCOMPARE(withoutBwrap.exitCode(), int(zelbuildd::ExitRuntimeError));
    const auto refusal = withoutBwrap.readAllStandardError();
    QVERIFY2(
        refusal.contains("cannot set up the build sandbox") && refusal.contains("--no-sandbox"),
        refusal.constData());

    BuildService unconfined;
    QByteArray session;
    const auto error = unconfined.startSignedIn({ alice }, { "--no-sandbox" }, &session);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY(unconfined.errors().contains("WARNING: --no-sandbox"));
    const auto queued = unconfined.upload(session,
        zipBytes({ { "/p/CMakeLists.txt",
            cmakeProject("install(FILES CMakeLists.txt DESTINATION .)") } }));
    QCOMPARE(queued.status, 200);
    QCOMPARE(unconfined.waitForBuild(queued.json()["project"].toString(), session, buildTimeoutMs)
                 .result()["status"]
                 .toString(),
        QString("finished"));
    QCOMPARE(unconfined.stop(), int(zelbuildd::ExitSuccess));
}

void TestZelBuilddServer::badStartupIsReported_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("usersFileContent");
    QTest::addColumn<QString>("message");

    QTest::newRow("no users file")
        << QStringList { "--port", "0" } << QByteArray() << "--users FILE is required";
    QTest::newRow("malformed users file")
        << QStringList { "--users", "{users}" } << QByteArray("alice:secret\n") << "line 1";
    QTest::newRow("certificate without key")
        << QStringList { "--users", "{users}", "--cert", "c.pem" } << QByteArray() << "go together";
    QTest::newRow("bad port") << QStringList { "--users", "{users}", "--port", "70000" }
                              << QByteArray() << "--port needs a number";
    QTest::newRow("unknown option") << QStringList { "--users", "{users}", "--bogus" }
                                    << QByteArray() << "Unknown option 'bogus'";
    QTest::newRow("missing targets file")
        << QStringList { "--users", "{users}", "--targets", "/nonexistent/targets.json" }
        << QByteArray() << "cannot read the targets file";
}

void TestZelBuilddServer::badStartupIsReported()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, usersFileContent);
    QFETCH(QString, message);
    QTemporaryDir dir;
    const auto usersFile = dir.filePath("users");
    QFile file(usersFile);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
    file.write(usersFileContent.isEmpty() ? BuildService::userLine(alice) : usersFileContent);
    file.close();
    // Changes nothing in the row without {users}, where the option itself is what is missing.
    arguments.replaceInStrings("{users}", usersFile);
    QProcess process;
    process.start(BuildService::binary(), arguments);
    // The process must end by itself: a server that accepted the bad arguments would keep running
    // and fail this wait.
    QVERIFY(process.waitForFinished(replyTimeoutMs));
    QCOMPARE(process.exitCode(), int(zelbuildd::ExitUsageError));
    const auto errors = QString::fromUtf8(process.readAllStandardError());
    QVERIFY2(errors.contains(message), qPrintable(errors));
}

void TestZelBuilddServer::configFileSetsOptionsUnderTheCommandLine()
{
    QTemporaryDir dir;
    const auto config = dir.filePath("zel-buildd.conf");
    QFile file(config);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // An address no interface holds: the service starts only if the command line's wins.
    file.write("# for the test\n\nno-sandbox = true\nhost = 192.0.2.1\n  jobs=2  \n");
    file.close();
    BuildService configured;
    BuildService::Options options;
    options.arguments = QStringList { "--config", config };
    const auto error = configured.start(options);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY(configured.errors().contains("WARNING: --no-sandbox"));
    QCOMPARE(configured.stop(), int(zelbuildd::ExitSuccess));
}

void TestZelBuilddServer::badConfigFileNamesItsLine_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("message");

    QTest::newRow("unknown key") << QByteArray("jobs = 2\nbogus = 1\n")
                                 << "zel-buildd.conf:2: unknown key bogus";
    QTest::newRow("bad number") << QByteArray("# limits\njobs = many\n")
                                << "zel-buildd.conf:2: --jobs needs a number from 1 to 256";
    QTest::newRow("bad flag value")
        << QByteArray("no-sandbox = yes please\n")
        << "zel-buildd.conf:1: no-sandbox takes true or false, not yes please";
    QTest::newRow("bad runner") << QByteArray("runner = cloud\n")
                                << "zel-buildd.conf:1: --runner needs local or slurm, not cloud";
    QTest::newRow("no equals sign")
        << QByteArray("port 8080\n") << "zel-buildd.conf:1: a line must read key = value";
    QTest::newRow("key given twice")
        << QByteArray("port = 1\nport = 2\n") << "zel-buildd.conf:2: port is given a second time";
    QTest::newRow("command-line-only key")
        << QByteArray("config = other.conf\n") << "zel-buildd.conf:1: unknown key config";
    QTest::newRow("bad network") << QByteArray("metrics-from = 127.0.0.1/8,300.1.1.1\n")
                                 << "zel-buildd.conf:1: --metrics-from needs ADDR/PREFIX "
                                    "networks, not 300.1.1.1";
    QTest::newRow("missing file") << QByteArray() << "cannot read the configuration file";
}

void TestZelBuilddServer::badConfigFileNamesItsLine()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, message);
    QTemporaryDir dir;
    const auto config = dir.filePath("zel-buildd.conf");
    if (!content.isEmpty()) {
        QFile file(config);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    QProcess process;
    process.start(BuildService::binary(), { "--users", "users", "--config", config });
    QVERIFY(process.waitForFinished(replyTimeoutMs));
    QCOMPARE(process.exitCode(), int(zelbuildd::ExitUsageError));
    const auto errors = QString::fromUtf8(process.readAllStandardError());
    QVERIFY2(errors.contains(message), qPrintable(errors));
}

// Supplies a main() with a QCoreApplication, so the tests have an event loop for the network but
// need no display. The .moc file is included because the Q_OBJECT class is declared in this source
// file and not in a header.
QTEST_GUILESS_MAIN(TestZelBuilddServer)
#include "tst_zel_buildd_server.moc"

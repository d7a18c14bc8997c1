// The plug-in's settings inside a headless KDevelop: the Configure KDevelop
// page and its connection check, the project page with the service's live
// targets, the IDE's own network settings left alone, and the metadata the
// plug-in declares itself with.
#include "kdevtestcore.h"

#include <buildservice.h>
#include <testserver.h>

#include <interfaces/configpage.h>
#include <interfaces/context.h>
#include <interfaces/contextmenuextension.h>
#include <interfaces/icore.h>
#include <interfaces/iplugin.h>
#include <interfaces/iplugincontroller.h>
#include <interfaces/iproject.h>
#include <interfaces/iprojectcontroller.h>
#include <interfaces/iruncontroller.h>
#include <outputview/outputjob.h>
#include <project/projectconfigpage.h>
#include <project/projectmodel.h>
#include <project/projectutils.h>
#include <shell/project.h>
#include <util/path.h>

#include <KConfigGroup>
#include <KJob>
#include <KLocalizedString>
#include <KPluginMetaData>
#include <KSharedConfig>

#include <QAbstractItemModel>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSpinBox>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

const char* const kGroup = "Zel Remote Build";
// Three minutes for a whole build.
const int kBuildTimeoutMs = 180000;

// A write that took fewer bytes than given counts as failed.
bool writeText(const QString& path, const QByteArray& text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}

// What KDevelop's project controller hands a project's settings pages.
KDevelop::ProjectConfigOptions optionsOf(KDevelop::IProject* project)
{
    auto* opened = qobject_cast<KDevelop::Project*>(project);
    KDevelop::ProjectConfigOptions options;
    options.project = project;
    if (opened) {
        options.developerFile = opened->developerFile();
        options.developerTempFile = opened->developerTempFile();
        options.projectTempFile = opened->projectTempFile();
    }
    return options;
}

// What KDevelop's configuration dialog does with a page it shows.
void opened(KDevelop::ConfigPage* page)
{
    page->initConfigManager();
    page->reset();
}

template <typename Widget> Widget* field(QWidget* page, const QString& name)
{
    return page->findChild<Widget*>(name);
}

// The texts of a list in display order, for comparing rows and for failure messages.
QStringList rows(const QListWidget* list)
{
    QStringList texts;
    for (int row = 0; row < list->count(); ++row)
        texts << list->item(row)->text();
    return texts;
}

// Two targets, the first with two toolkit versions; each builds with CMake.
const QByteArray kTargets = R"json({"targets":[
 {"os":"linux","title":"Linux (x86_64)","qt":["5.15","6.4"],
  "configure":["cmake","-S","{src}","-B","{build}"],"build":["cmake","--build","{build}"],
  "install":["cmake","--install","{build}","--prefix","{stage}"]},
 {"os":"plain","title":"Plain","qt":["1.0"],
  "configure":["cmake","-S","{src}","-B","{build}"],"build":["cmake","--build","{build}"],
  "install":["cmake","--install","{build}","--prefix","{stage}"]}]})json";

} // namespace

class tst_KDevSettings : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void globalPageIsStoredAndReadBack_data();
    void globalPageIsStoredAndReadBack();
    void checkConnectionReportsEachCheck_data();
    void checkConnectionReportsEachCheck();
    void checkConnectionUsesTheEnvironmentAsBuildsDo();
    void projectPageOffersEveryTargetAndExcludes();
    void projectPageCountsTheTargetsOffered_data();
    void projectPageCountsTheTargetsOffered();
    void otherClientsKeepTheirTlsAndProxy();
    void pluginIsDeclaredAsKDevelopsOwnAre();
    void textsAreTranslatedInThePluginsDomain();

private:
    void configure(const QString& user, const QByteArray& password, const QString& proxy = QStringLiteral("none"));
    std::unique_ptr<KDevelop::ConfigPage> globalPage();
    // The whole build of the project through its context menu; the output view's lines.
    QStringList build(KDevelop::IProject* project, int* error);

    BuildService m_service;
    // Holds the targets file for the service and the password files that configure() writes.
    QTemporaryDir m_dir;
};

void tst_KDevSettings::initTestCase()
{
    QVERIFY(m_dir.isValid());
    const QString targets = m_dir.filePath(QStringLiteral("targets.json"));
    // The file has to be complete before the service starts, since its path is passed on the
    // command line.
    QVERIFY(writeText(targets, kTargets));
    BuildService::Options options;
    options.https = true;
    options.arguments << QStringLiteral("--targets") << targets;
    // An empty string means that the service is running; otherwise it holds the reason.
    const QString started = m_service.start(options);
    QVERIFY2(started.isEmpty(), qPrintable(started));
    QString error;
    QVERIFY2(KDevTestCore::start(error), qPrintable(error));
}

void tst_KDevSettings::cleanupTestCase()
{
    KDevTestCore::stop();
}

// Also reached when a test fails halfway, so an open project does not carry over into the next
// test.
void tst_KDevSettings::cleanup()
{
    KDevelop::ICore::self()->projectController()->closeAllProjects();
}

// Writes a complete working setup for the shared service, apart from what the caller spoils on
// purpose. The proxy is "none" unless a test names one.
void tst_KDevSettings::configure(const QString& user, const QByteArray& password, const QString& proxy)
{
    const QString passwordFile = m_dir.filePath(user + QStringLiteral(".password"));
    QVERIFY(writeText(passwordFile, password + '\n'));
    KConfigGroup group = KSharedConfig::openConfig()->group(kGroup);
    // Entries that are not written below, such as the portal that globalPageIsStoredAndReadBack()
    // stores, would otherwise stay and steer later tests.
    group.deleteGroup();
    group.writeEntry("ServiceUrl", m_service.url(QString()).toString());
    group.writeEntry("User", user);
    group.writeEntry("PasswordFile", passwordFile);
    group.writeEntry("CaFile", m_service.certificatePath());
    group.writeEntry("Proxy", proxy);
    group.sync();
}

std::unique_ptr<KDevelop::ConfigPage> tst_KDevSettings::globalPage()
{
    KDevelop::IPlugin* plugin = KDevTestCore::plugin();
    std::unique_ptr<KDevelop::ConfigPage> page(
        plugin->configPages() == 1 ? plugin->configPage(0, nullptr) : nullptr);
    if (page)
        opened(page.get());
    return page;
}

// An empty list means that some step failed: no single menu entry, no job, no end in time or no
// closing line. The error is written when the job finishes and is otherwise left at the caller's
// value.
QStringList tst_KDevSettings::build(KDevelop::IProject* project, int* error)
{
    KDevelop::ProjectItemContextImpl context({ project->projectItem() });
    const auto actions = KDevTestCore::plugin()->contextMenuExtension(&context, nullptr)
                             .actions(KDevelop::ContextMenuExtension::BuildGroup);
    if (actions.size() != 1)
        return {};
    // Connected before the trigger, because the job is expected to be registered by the time
    // trigger() returns.
    QSignalSpy registered(KDevelop::ICore::self()->runController(), &KDevelop::IRunController::jobRegistered);
    actions.first()->trigger();
    // Requested without a parent, so the action is deleted here.
    delete actions.first();
    if (registered.size() != 1)
        return {};
    auto* job = registered.first().first().value<KJob*>();
    // The job deletes itself after finishing, so its model is fetched beforehand; the QPointer
    // turns null if the model goes too.
    QPointer<QAbstractItemModel> model = static_cast<KDevelop::OutputJob*>(job)->model();
    bool ended = false;
    // The error is read inside the signal, while the job still exists.
    connect(job, &KJob::finished, this, [&](KJob* finished) {
        ended = true;
        *error = finished->error();
    });
    if (!QTest::qWaitFor([&] { return ended; }, kBuildTimeoutMs))
        return {};
    // The view's model takes lines in on a worker thread of its own.
    static const QRegularExpression last(QStringLiteral("^Remote build (done|failed|stopped)"), QRegularExpression::MultilineOption);
    // The closing line is the last one the build writes, so once it is visible the lines before it
    // are there as well. The lines are joined into one text, and the multiline option lets ^ match
    // at the start of each of them.
    const bool shown = QTest::qWaitFor(
        [&] { return last.match(KDevTestCore::lines(model).join(QLatin1Char('\n'))).hasMatch(); });
    return shown ? KDevTestCore::lines(model) : QStringList();
}

void tst_KDevSettings::globalPageIsStoredAndReadBack_data()
{
    QTest::addColumn<bool>("picked");
    QTest::addColumn<QString>("proxy");
    QTest::addRow("proxy typed") << false << QStringLiteral("proxy.example.org:3128");
    QTest::addRow("proxy picked from the list") << true << QStringLiteral("system");
}

// What the page shows is what kdeveloprc holds afterwards, and a new page
// shows it again; every field, a proxy picked from the list too, marks the
// page changed (without which KDevelop does not apply it); no password is
// ever written there.
void tst_KDevSettings::globalPageIsStoredAndReadBack()
{
    QFETCH(bool, picked);
    QFETCH(QString, proxy);
    KSharedConfig::openConfig()->deleteGroup(kGroup);
    KSharedConfig::openConfig()->sync();
    std::unique_ptr<KDevelop::ConfigPage> page = globalPage();
    QVERIFY(page);
    QCOMPARE(page->name(), QStringLiteral("Remote Build"));
    const QMap<QString, QString> values {
        { QStringLiteral("kcfg_ServiceUrl"), QStringLiteral("https://build.example.org") },
        { QStringLiteral("kcfg_PortalUrl"), QStringLiteral("https://sso.example.org") },
        { QStringLiteral("kcfg_User"), QStringLiteral("carol") },
        { QStringLiteral("kcfg_PasswordFile"), QStringLiteral("/home/carol/.zel-password") },
        { QStringLiteral("kcfg_CaFile"), QStringLiteral("/etc/ssl/company-ca.pem") },
        { QStringLiteral("kcfg_ProxyUser"), QStringLiteral("carol") },
    };
    // Files are picked with a file dialog, or typed.
    for (const QString& file : { QStringLiteral("kcfg_PasswordFile"), QStringLiteral("kcfg_CaFile"),
             QStringLiteral("kcfg_ProxyPasswordFile") })
        QVERIFY2(field<QWidget>(page.get(), file)->inherits("KUrlRequester"), qPrintable(file));
    auto* proxyField = field<QComboBox>(page.get(), QStringLiteral("kcfg_Proxy"));
    QVERIFY(proxyField);
    QSignalSpy changed(page.get(), &KDevelop::ConfigPage::changed);
    if (picked)
        proxyField->setCurrentIndex(proxyField->findText(proxy));
    else
        proxyField->setEditText(proxy);
    QVERIFY(!changed.isEmpty());
    for (auto value = values.begin(); value != values.end(); ++value) {
        auto* edit = field<QWidget>(page.get(), value.key());
        QVERIFY2(edit, qPrintable(value.key()));
        changed.clear();
        QVERIFY(edit->setProperty("text", value.value()));
        QVERIFY2(!changed.isEmpty(), qPrintable(value.key()));
    }
    field<QSpinBox>(page.get(), QStringLiteral("kcfg_BuildTimeout"))->setValue(900);
    page->apply();

    const KConfigGroup group = KSharedConfig::openConfig()->group(kGroup);
    QCOMPARE(group.readEntry("ServiceUrl", QString()), QStringLiteral("https://build.example.org"));
    QCOMPARE(group.readEntry("PortalUrl", QString()), QStringLiteral("https://sso.example.org"));
    QCOMPARE(group.readEntry("User", QString()), QStringLiteral("carol"));
    QCOMPARE(group.readEntry("PasswordFile", QString()), QStringLiteral("/home/carol/.zel-password"));
    QCOMPARE(group.readEntry("CaFile", QString()), QStringLiteral("/etc/ssl/company-ca.pem"));
    QCOMPARE(group.readEntry("Proxy", QString()), proxy);
    QCOMPARE(group.readEntry("BuildTimeout", 0), 900);
    for (const QString& key : group.keyList())
        QVERIFY2(!key.contains(QStringLiteral("Password")) || key.endsWith(QStringLiteral("PasswordFile")), qPrintable(key));

    std::unique_ptr<KDevelop::ConfigPage> again = globalPage();
    for (auto value = values.begin(); value != values.end(); ++value)
        QCOMPARE(
            field<QWidget>(again.get(), value.key())->property("text").toString(), value.value());
    QCOMPARE(field<QComboBox>(again.get(), QStringLiteral("kcfg_Proxy"))->currentText(), proxy);
    QCOMPARE(field<QSpinBox>(again.get(), QStringLiteral("kcfg_BuildTimeout"))->value(), 900);
}

// Expected beginnings of the four result rows, in the order of the checks. A wrong password leaves
// the first three passing, so the failure is pinned to the sign-in.
void tst_KDevSettings::checkConnectionReportsEachCheck_data()
{
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<QStringList>("expected");
    // PORT stands for the service's port, which is filled in when the rows are compared.
    const QString tls = QStringLiteral("tls: passed (https to 127.0.0.1:PORT, certificate trusted)");
    QTest::addRow("all pass") << QByteArray("c0rrect h&rse=staple%")
                              << QStringList { QStringLiteral("probe: passed"), QStringLiteral("proxy: passed"), tls,
                                     QStringLiteral("sign-in: passed (signed in as alice)") };
    QTest::addRow("wrong password") << QByteArray("wrong")
                                    << QStringList { QStringLiteral("probe: passed"), QStringLiteral("proxy: passed"), tls,
                                           QStringLiteral("sign-in: failed (sign-in refused: wrong user name or password for alice)") };
}

// "Check connection" runs zel check's checks on what the page shows, each
// passed or failed with its reason, wrapped to the page's width.
void tst_KDevSettings::checkConnectionReportsEachCheck()
{
    QFETCH(QByteArray, password);
    QFETCH(QStringList, expected);
    configure(QStringLiteral("alice"), password);
    std::unique_ptr<KDevelop::ConfigPage> page = globalPage();
    QVERIFY(page);
    page->resize(300, 700);
    page->show();
    auto* results = field<QListWidget>(page.get(), QStringLiteral("checkResults"));
    auto* check = field<QPushButton>(page.get(), QStringLiteral("checkConnection"));
    QVERIFY(results && check);
    QTest::mouseClick(check, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(results->count(), expected.size(), 30000);
    const QStringList shown = rows(results);
    for (int i = 0; i < expected.size(); ++i) {
        QVERIFY2(shown.at(i).startsWith(QString(expected.at(i)).replace(QStringLiteral("PORT"), QString::number(m_service.port()))),
            qPrintable(shown.join(QLatin1Char('\n'))));
        QVERIFY2(results->visualItemRect(results->item(i)).right() < results->viewport()->width(),
            qPrintable(shown.at(i)));
    }
    QTRY_VERIFY(check->isEnabled());
}

// A ZEL_* variable wins over the configuration for a build; the page says
// so, and its check uses what a build would use.
void tst_KDevSettings::checkConnectionUsesTheEnvironmentAsBuildsDo()
{
    configure(QStringLiteral("nobody"), "c0rrect h&rse=staple%");
    KConfigGroup group = KSharedConfig::openConfig()->group(kGroup);
    group.writeEntry("PasswordFile", m_dir.filePath(QStringLiteral("missing")));
    group.sync();
    const QString passwordFile = m_dir.filePath(QStringLiteral("alice.password"));
    QVERIFY(writeText(passwordFile, "c0rrect h&rse=staple%\n"));
    qputenv("ZEL_USER", "alice");
    qputenv("ZEL_PASSWORD_FILE", QFile::encodeName(passwordFile));
    const auto unset = qScopeGuard([] {
        qunsetenv("ZEL_USER");
        qunsetenv("ZEL_PASSWORD_FILE");
    });
    std::unique_ptr<KDevelop::ConfigPage> page = globalPage();
    QCOMPARE(field<QLineEdit>(page.get(), QStringLiteral("kcfg_User"))->text(),
        QStringLiteral("nobody"));
    auto* note = field<QLabel>(page.get(), QStringLiteral("environmentNote"));
    QVERIFY(note);
    QVERIFY2(note->text().endsWith(QStringLiteral("ZEL_USER, ZEL_PASSWORD_FILE")), qPrintable(note->text()));
    auto* results = field<QListWidget>(page.get(), QStringLiteral("checkResults"));
    QTest::mouseClick(field<QPushButton>(page.get(), QStringLiteral("checkConnection")), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(results->count(), 4, 30000);
    QCOMPARE(results->item(3)->text(), QStringLiteral("sign-in: passed (signed in as alice)"));
}

// The project page lists every toolkit version of every target the service
// offers; the choice and the excludes go into the project's .kdev4 file and
// the next build uses them.
void tst_KDevSettings::projectPageOffersEveryTargetAndExcludes()
{
    configure(QStringLiteral("alice"), "c0rrect h&rse=staple%");
    KDevelop::IProject* project = KDevTestCore::openProjectCopy(
        qEnvironmentVariable("ZEL_EXAMPLES") + QStringLiteral("/hello"), QStringLiteral("hello"));
    QVERIFY(project);
    QVERIFY(writeText(project->path().toLocalFile() + QStringLiteral("/notes.log"), "left out\n"));
    KDevelop::IPlugin* plugin = KDevTestCore::plugin();
    QCOMPARE(plugin->perProjectConfigPages(), 1);
    const KDevelop::ProjectConfigOptions options = optionsOf(project);
    std::unique_ptr<KDevelop::ConfigPage> page(plugin->perProjectConfigPage(0, options, nullptr));
    QVERIFY(page);
    opened(page.get());
    auto* targets = field<QComboBox>(page.get(), QStringLiteral("target"));
    QTest::mouseClick(field<QPushButton>(page.get(), QStringLiteral("refreshTargets")), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(targets->count(), 4, 30000);
    QStringList offered;
    for (int i = 1; i < targets->count(); ++i)
        offered << targets->itemText(i);
    QCOMPARE(offered, (QStringList { QStringLiteral("Linux (x86_64), Qt 5.15"), QStringLiteral("Linux (x86_64), Qt 6.4"),
                          QStringLiteral("Plain, Qt 1.0") }));
    targets->setCurrentIndex(2);
    field<QPlainTextEdit>(page.get(), QStringLiteral("excludes"))->setPlainText(QStringLiteral("*.log\n"));
    field<QLineEdit>(page.get(), QStringLiteral("kcfg_BuildType"))
        ->setText(QStringLiteral("Debug"));
    field<QPlainTextEdit>(page.get(), QStringLiteral("cmakeOptions"))
        ->setPlainText(QStringLiteral("GREETING=hi & bye\n"));
    page->apply();

    const KConfigGroup group = project->projectConfiguration()->group(kGroup);
    QCOMPARE(group.readEntry("Target", QString()), QStringLiteral("linux"));
    QCOMPARE(group.readEntry("Toolkit", QString()), QStringLiteral("6.4"));
    QCOMPARE(group.readEntry("Excludes", QStringList()), QStringList { QStringLiteral("*.log") });
    QCOMPARE(group.readEntry("BuildType", QString()), QStringLiteral("Debug"));
    QCOMPARE(group.readEntry("CMakeOptions", QStringList()),
        QStringList { QStringLiteral("GREETING=hi & bye") });
    page.reset();
    std::unique_ptr<KDevelop::ConfigPage> again(plugin->perProjectConfigPage(0, options, nullptr));
    opened(again.get());
    QCOMPARE(field<QComboBox>(again.get(), QStringLiteral("target"))->currentData().toString(),
        QStringLiteral("linux|6.4"));

    int error = -1;
    const QStringList shown = build(project, &error);
    QCOMPARE(error, 0);
    QVERIFY2(shown.contains(QStringLiteral("Target: Linux (x86_64), Qt 6.4 (pSet[os]=linux&pSet[qt]=6.4)")), qPrintable(shown.join(QLatin1Char('\n'))));
    // The service configures with the page's build type and options.
    QVERIFY2(shown.join(QLatin1Char('\n'))
                 .contains(QStringLiteral("-DCMAKE_BUILD_TYPE=Debug -DGREETING=hi & bye")),
        qPrintable(shown.join(QLatin1Char('\n'))));
    // Every file of the folder (KDevelop's own .kdev4 files too) but the
    // excluded one, the host's own .zel folder and the builds folder, where
    // the result has arrived since.
    int files = 0;
    qint64 bytes = 0;
    const QString results = project->path().toLocalFile() + QStringLiteral("/builds/");
    const QString hostFolder = project->path().toLocalFile() + QStringLiteral("/.zel/");
    QDirIterator all(project->path().toLocalFile(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (all.hasNext()) {
        all.next();
        if (all.fileName() != QLatin1String("notes.log") && !all.filePath().startsWith(results)
            && !all.filePath().startsWith(hostFolder)) {
            ++files;
            bytes += all.fileInfo().size();
        }
    }
    QVERIFY2(shown.contains(QStringLiteral("Packing %1 files of hello (%2 B)").arg(files).arg(bytes)), qPrintable(shown.join(QLatin1Char('\n'))));
}

void tst_KDevSettings::projectPageCountsTheTargetsOffered_data()
{
    QTest::addColumn<bool>("ownService");
    QTest::addColumn<QString>("says");
    QTest::addRow("one") << true << QStringLiteral("1 target offered");
    QTest::addRow("three") << false << QStringLiteral("3 targets offered");
}

// The page says how many targets the service offers, in words that fit the count.
void tst_KDevSettings::projectPageCountsTheTargetsOffered()
{
    QFETCH(bool, ownService);
    QFETCH(QString, says);
    configure(QStringLiteral("alice"), "c0rrect h&rse=staple%");
    // The service's own targets file offers one target.
    BuildService single;
    if (ownService) {
        BuildService::Options options;
        options.https = true;
        const QString started = single.start(options);
        QVERIFY2(started.isEmpty(), qPrintable(started));
        KConfigGroup group = KSharedConfig::openConfig()->group(kGroup);
        group.writeEntry("ServiceUrl", single.url(QString()).toString());
        group.writeEntry("CaFile", single.certificatePath());
        group.sync();
    }
    KDevelop::IProject* project = KDevTestCore::openProjectCopy(
        qEnvironmentVariable("ZEL_EXAMPLES") + QStringLiteral("/hello"), QStringLiteral("hello"));
    QVERIFY(project);
    std::unique_ptr<KDevelop::ConfigPage> page(
        KDevTestCore::plugin()->perProjectConfigPage(0, optionsOf(project), nullptr));
    QVERIFY(page);
    opened(page.get());
    auto* state = field<QLabel>(page.get(), QStringLiteral("targetState"));
    QVERIFY(state);
    QTest::mouseClick(
        field<QPushButton>(page.get(), QStringLiteral("refreshTargets")), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(state->text(), says, 30000);
}

// The plug-in's CA and proxy are its own client's: the process-wide TLS
// configuration and application proxy, which the IDE's other connections
// use, stay as they were. (A client's own proxy is used for loopback
// addresses too, so a dead one stops the plug-in's requests.)
void tst_KDevSettings::otherClientsKeepTheirTlsAndProxy()
{
    const QNetworkProxy proxyBefore = QNetworkProxy::applicationProxy();
    const auto authoritiesBefore = QSslConfiguration::defaultConfiguration().caCertificates();
    const QString deadProxy = QStringLiteral("127.0.0.1:%1").arg(TestServer::refusingUrl().port());
    configure(QStringLiteral("alice"), "c0rrect h&rse=staple%", deadProxy);
    std::unique_ptr<KDevelop::ConfigPage> page = globalPage();
    auto* results = field<QListWidget>(page.get(), QStringLiteral("checkResults"));
    QTest::mouseClick(field<QPushButton>(page.get(), QStringLiteral("checkConnection")), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(results->count(), 4, 30000);
    const QStringList checks = rows(results);
    QVERIFY2(checks.at(1).startsWith(QStringLiteral("proxy: failed (%1").arg(deadProxy)), qPrintable(checks.join('\n')));
    QVERIFY2(checks.at(2).startsWith(QStringLiteral("tls: failed")) && checks.at(2).contains(QStringLiteral("Proxy connection refused")),
        qPrintable(checks.join('\n')));

    QCOMPARE(QNetworkProxy::applicationProxy(), proxyBefore);
    QCOMPARE(QSslConfiguration::defaultConfiguration().caCertificates(), authoritiesBefore);
    QNetworkAccessManager ide;
    std::unique_ptr<QNetworkReply> reply(ide.get(QNetworkRequest(m_service.url(QStringLiteral("/properties")))));
    QSignalSpy finished(reply.get(), &QNetworkReply::finished);
    QVERIFY(finished.wait(30000));
    // Straight to the service, and its certificate not trusted.
    QCOMPARE(reply->error(), QNetworkReply::SslHandshakeFailedError);

    // With a CA but no proxy the plug-in's own client trusts the service.
    configure(QStringLiteral("alice"), "c0rrect h&rse=staple%");
    page->reset();
    results->clear();
    QTest::mouseClick(field<QPushButton>(page.get(), QStringLiteral("checkConnection")), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(results->count(), 4, 30000);
    QVERIFY2(rows(results).at(2).startsWith(QStringLiteral("tls: passed")), qPrintable(rows(results).join('\n')));
    QCOMPARE(QSslConfiguration::defaultConfiguration().caCertificates(), authoritiesBefore);
}

// Declared as KDevelop's own plug-ins are: the output view it needs is
// loaded first, and no legacy service type is named.
void tst_KDevSettings::pluginIsDeclaredAsKDevelopsOwnAre()
{
    const KPluginMetaData info
        = KDevelop::ICore::self()->pluginController()->pluginInfo(KDevTestCore::plugin());
    QCOMPARE(info.pluginId(), QStringLiteral("kdevzelbuild"));
    const QJsonObject declared = info.rawData();
    QCOMPARE(declared.value(QStringLiteral("X-KDevelop-IRequired")).toArray(),
        QJsonArray { QStringLiteral("org.kdevelop.IOutputView") });
    QVERIFY(!declared.contains(QStringLiteral("ServiceTypes")));
    QVERIFY(!declared.value(QStringLiteral("KPlugin"))
                 .toObject()
                 .contains(QStringLiteral("ServiceTypes")));
}

// The plug-in's texts go through ki18n in its own translation domain: a
// catalog of that domain, for a language of the test's making, translates them.
void tst_KDevSettings::textsAreTranslatedInThePluginsDomain()
{
    const QString catalogs
        = QDir::home().filePath(QStringLiteral(".local/share/locale/xx/LC_MESSAGES"));
    QVERIFY(QDir().mkpath(catalogs));
    const QString po = m_dir.filePath(QStringLiteral("kdevzelbuild.po"));
    QVERIFY(writeText(po,
        "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n"
        "msgid \"Remote Build\"\nmsgstr \"Fernbau\"\n"));
    QProcess msgfmt;
    msgfmt.setProcessChannelMode(QProcess::MergedChannels);
    msgfmt.start(QStringLiteral("msgfmt"),
        { QStringLiteral("-o"), catalogs + QStringLiteral("/kdevzelbuild.mo"), po });
    QVERIFY2(msgfmt.waitForFinished(30000) && msgfmt.exitCode() == 0, msgfmt.readAll().constData());
    const QStringList languages = KLocalizedString::languages();
    KLocalizedString::setLanguages({ QStringLiteral("xx") });
    const auto restore = qScopeGuard([languages] { KLocalizedString::setLanguages(languages); });
    // Not filled in: a field set just before the program ends starts a fade
    // animation of Qt's that has no parent, which the sanitizer calls a leak.
    std::unique_ptr<KDevelop::ConfigPage> page(KDevTestCore::plugin()->configPage(0, nullptr));
    QVERIFY(page);
    QCOMPARE(page->name(), QStringLiteral("Fernbau"));
}

// The environment is prepared before the application object, so that Qt and the KDE libraries do
// not pick up the user's own folders.
int main(int argc, char* argv[])
{
    if (!KDevTestCore::prepareEnvironment())
        return 1;
    QApplication app(argc, argv);
    // Destroyed before the application, since it is created after it.
    tst_KDevSettings test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_kdevsettings.moc"

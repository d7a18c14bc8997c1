#include "passwordsource.h"

#include "debug.h"

#include <interfaces/icore.h>
#include <interfaces/iuicontroller.h>
#include <sublime/message.h>

#include <KLocalizedString>

#include <qt5keychain/keychain.h>

#include <QApplication>
#include <QFile>
#include <QInputDialog>
#include <QLineEdit>

#include <utility>

namespace {

const QString kWalletService = QStringLiteral("Zel Remote Build");

} // namespace

bool readPasswordFile(const QString& path, QString& password)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QByteArray line = file.readLine();
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    password = QString::fromUtf8(line);
    return true;
}

PasswordSource::PasswordSource(QObject* parent)
    : QObject(parent)
{
}

PasswordSource::~PasswordSource() = default;

QString PasswordSource::walletKey() const
{
    return m_settings.user + QLatin1Char('@') + m_settings.serviceUrl;
}

void PasswordSource::fetch(const ServiceSettings& settings, const Got& got, const Failed& failed)
{
    m_settings = settings;
    m_got = got;
    m_failed = failed;
    if (!settings.passwordFile.isEmpty()) {
        QString password;
        if (!readPasswordFile(settings.passwordFile, password))
            fail(i18n("cannot read the password file %1", settings.passwordFile));
        else
            deliver(password);
        return;
    }
    if (!m_known.isEmpty() && m_knownFor == walletKey()) {
        deliver(m_known);
        return;
    }
    readWallet();
}

void PasswordSource::readWallet()
{
    auto* job = new QKeychain::ReadPasswordJob(kWalletService, this);
    job->setKey(walletKey());
    connect(job, &QKeychain::Job::finished, this, [this, job] {
        if (job->error() == QKeychain::NoError && !job->textData().isEmpty())
            deliver(job->textData());
        else
            ask();
    });
    job->start();
}

void PasswordSource::writeWallet(const QString& password)
{
    auto* job = new QKeychain::WritePasswordJob(kWalletService, this);
    job->setKey(walletKey());
    job->setTextData(password);
    connect(job, &QKeychain::Job::finished, this, [job] {
        if (job->error() == QKeychain::NoError)
            return;
        // The password still serves this session; the user learns why it is asked again next time.
        qCWarning(ZELBUILD) << "the wallet did not store the password:" << job->errorString();
        if (KDevelop::ICore* core = KDevelop::ICore::self())
            core->uiController()->postMessage(new Sublime::Message(
                i18n("Remote Build: the wallet did not store the password (%1), so it is asked for "
                     "again in the next "
                     "session. Name a password file in the Remote Build settings to avoid that.",
                    job->errorString()),
                Sublime::Message::Warning));
    });
    job->start();
}

void PasswordSource::ask()
{
    auto* dialog = new QInputDialog(QApplication::activeWindow());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(i18n("Remote Build"));
    dialog->setLabelText(i18n("Password of %1 at %2:", m_settings.user, m_settings.serviceUrl));
    dialog->setTextEchoMode(QLineEdit::Password);
    dialog->setObjectName(QStringLiteral("zelbuildPasswordDialog"));
    connect(dialog, &QInputDialog::textValueSelected, this, [this](const QString& password) {
        writeWallet(password);
        deliver(password);
    });
    connect(dialog, &QDialog::rejected, this, [this] { fail(i18n("no password given")); });
    dialog->open();
}

void PasswordSource::deliver(const QString& password)
{
    m_known = password;
    m_knownFor = walletKey();
    m_failed = nullptr;
    if (const Got got = std::exchange(m_got, nullptr))
        got(password);
}

void PasswordSource::fail(const QString& problem)
{
    m_got = nullptr;
    if (const Failed failed = std::exchange(m_failed, nullptr))
        failed(problem);
}

void PasswordSource::forget()
{
    m_known.clear();
    if (!m_settings.passwordFile.isEmpty())
        return;
    auto* job = new QKeychain::DeletePasswordJob(kWalletService, this);
    job->setKey(walletKey());
    job->start();
}

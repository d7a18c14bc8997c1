#include "store/store.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <future>

#include <sys/stat.h>

namespace zelbuildd {

namespace {

// Qt binds an empty QByteArray or QString as NULL, so only the id and owner are NOT NULL.
const char schema[] = "CREATE TABLE IF NOT EXISTS projects (id TEXT PRIMARY KEY, owner TEXT NOT "
                      "NULL, os TEXT, qt TEXT, name TEXT, status TEXT, log BLOB, binaries TEXT, "
                      "ended TEXT, disk INTEGER, created TEXT, job TEXT)";
// A store written before projects had a creation time gains the column; on a newer one the
// statement fails harmlessly.
const char addCreated[] = "ALTER TABLE projects ADD COLUMN created TEXT";
// Likewise the cluster job that runs (or ran) the build.
const char addJob[] = "ALTER TABLE projects ADD COLUMN job TEXT";

QString timeText(const QDateTime& time)
{
    return time.isValid() ? time.toString(Qt::ISODateWithMs) : QString();
}

BuildStatus statusFromName(const QString& name)
{
    for (const auto status : allBuildStatuses) {
        if (statusName(status) == name)
            return status;
    }
    return BuildStatus::Failed;
}

void warnIfFailed(const QSqlQuery& query, bool ok)
{
    if (!ok)
        qWarning("zel-buildd: the project store could not write: %s",
            qPrintable(query.lastError().text()));
}

} // namespace

ProjectStore::ProjectStore()
    : connection_(QStringLiteral("zel-buildd-store-%1").arg(reinterpret_cast<quintptr>(this)))
    , thread_([this] { work(); })
{
}

ProjectStore::~ProjectStore()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void ProjectStore::work()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
        if (tasks_.empty())
            break;
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        task();
        lock.lock();
    }
    lock.unlock();
    if (QSqlDatabase::contains(connection_)) {
        QSqlDatabase::database(connection_).close();
        QSqlDatabase::removeDatabase(connection_);
    }
}

void ProjectStore::post(Task task)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    wake_.notify_all();
}

void ProjectStore::run(Task task)
{
    std::promise<void> done;
    post([&] {
        task();
        done.set_value();
    });
    done.get_future().wait();
}

void ProjectStore::flush()
{
    run([] {});
}

bool ProjectStore::backup(const QString& target, QString* error)
{
    if (QFileInfo::exists(target)) {
        *error = "the backup file " + target + " exists already; name a new one";
        return false;
    }
    bool copied = false;
    run([&] {
        QSqlQuery query(QSqlDatabase::database(connection_));
        copied = query.prepare(QStringLiteral("VACUUM INTO ?"));
        query.addBindValue(target);
        copied = copied && query.exec();
        if (!copied)
            *error = "cannot write the backup " + target + ": " + query.lastError().text();
    });
    ::chmod(QFile::encodeName(target).constData(), 0600);
    return copied;
}

bool ProjectStore::open(const QString& path, QString* error)
{
    path_ = path;
    bool opened = false;
    run([&] {
        auto database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection_);
        database.setDatabaseName(path);
        if (!database.open()) {
            *error = "cannot open the project store " + path + ": " + database.lastError().text();
            return;
        }
        QSqlQuery query(database);
        // A commit reaches the disk before the call returns, so neither a killed service nor
        // a power cut takes back a build the client was told was accepted.
        opened = query.exec(QStringLiteral("PRAGMA journal_mode=WAL"))
            && query.exec(QStringLiteral("PRAGMA synchronous=FULL"))
            && query.exec(QString::fromLatin1(schema));
        if (opened) {
            query.exec(QString::fromLatin1(addCreated));
            query.exec(QString::fromLatin1(addJob));
        }
        if (!opened)
            *error = "cannot set up the project store " + path + ": " + query.lastError().text();
    });
    ::chmod(QFile::encodeName(path).constData(), 0600);
    return opened;
}

std::optional<std::vector<ProjectRecord>> ProjectStore::load(QString* error)
{
    std::vector<ProjectRecord> records;
    QString failure;
    run([&] {
        QSqlQuery query(QSqlDatabase::database(connection_));
        // A damaged page may hide in a part the select below never reads (an index, a
        // free list); the check reads every page.
        if (!query.exec(QStringLiteral("PRAGMA quick_check")) || !query.next()) {
            failure = query.lastError().text();
            return;
        }
        if (query.value(0).toString() != QLatin1String("ok")) {
            failure = query.value(0).toString();
            return;
        }
        if (!query.exec(QStringLiteral("SELECT id, owner, os, qt, name, status, log, binaries, "
                                       "ended, disk, created, job FROM projects"))) {
            failure = query.lastError().text();
            return;
        }
        while (query.next()) {
            ProjectRecord record;
            record.id = query.value(0).toString();
            record.owner = query.value(1).toString();
            record.os = query.value(2).toString();
            record.toolkitVersion = query.value(3).toString();
            record.displayName = query.value(4).toString();
            record.state.status = statusFromName(query.value(5).toString());
            record.state.log = query.value(6).toByteArray();
            record.state.binaries
                = query.value(7).toString().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
            record.state.ended
                = QDateTime::fromString(query.value(8).toString(), Qt::ISODateWithMs);
            record.state.diskBytes = query.value(9).toLongLong();
            record.state.created
                = QDateTime::fromString(query.value(10).toString(), Qt::ISODateWithMs);
            record.state.jobId = query.value(11).toString();
            records.push_back(std::move(record));
        }
        // next() ends early on a page it cannot read.
        if (query.lastError().isValid())
            failure = query.lastError().text();
    });
    if (failure.isEmpty())
        return records;
    *error = "cannot read the project store " + path_ + ": " + failure;
    return std::nullopt;
}

void ProjectStore::save(const ProjectRecord& record)
{
    run([this, &record] {
        QSqlQuery query(QSqlDatabase::database(connection_));
        query.prepare(QStringLiteral(
            "INSERT OR REPLACE INTO projects (id, owner, os, qt, name, status, log, binaries, "
            "ended, disk, created, job) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
        for (const QVariant& value : { QVariant(record.id), QVariant(record.owner),
                 QVariant(record.os), QVariant(record.toolkitVersion), QVariant(record.displayName),
                 QVariant(statusName(record.state.status)), QVariant(record.state.log),
                 QVariant(record.state.binaries.join(QLatin1Char('\n'))),
                 QVariant(timeText(record.state.ended)), QVariant(record.state.diskBytes),
                 QVariant(timeText(record.state.created)), QVariant(record.state.jobId) })
            query.addBindValue(value);
        warnIfFailed(query, query.exec());
    });
}

void ProjectStore::remove(const QString& id)
{
    post([this, id] {
        QSqlQuery query(QSqlDatabase::database(connection_));
        query.prepare(QStringLiteral("DELETE FROM projects WHERE id = ?"));
        query.addBindValue(id);
        warnIfFailed(query, query.exec());
    });
}

ProjectRecord ProjectStore::recordOf(const Project& project)
{
    return { project.id(), project.owner(), project.target().os, project.toolkitVersion(),
        project.displayName(), project.snapshot() };
}

} // namespace zelbuildd

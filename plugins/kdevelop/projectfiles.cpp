#include "projectfiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

namespace {

class Collector
{
public:
    Collector(ProjectFileList& list, const QStringList& excludes, const QString& buildsFolder)
        : m_list(list)
        , m_root(QDir(list.root))
        , m_canonicalRoot(QFileInfo(list.root).canonicalFilePath())
        , m_canonicalBuilds(QFileInfo(buildsFolder).canonicalFilePath())
    {
        for (const QString& pattern : excludes)
            m_excludes << QRegularExpression(QRegularExpression::wildcardToRegularExpression(pattern));
    }

    void collect(const QString& folder)
    {
        const QFileInfoList entries = QDir(folder).entryInfoList(
            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
        for (const QFileInfo& entry : entries) {
            const QString relative = m_root.relativeFilePath(entry.absoluteFilePath());
            if (isExcluded(entry.fileName(), relative))
                continue;
            if (entry.isSymLink())
                collectLink(entry, relative);
            else if (entry.isDir())
                collectFolder(entry);
            else if (entry.isFile())
                add(entry.absoluteFilePath(), entry.size());
        }
    }

private:
    bool isExcluded(const QString& name, const QString& relative) const
    {
        for (const QRegularExpression& pattern : m_excludes) {
            if (pattern.match(name).hasMatch() || pattern.match(relative).hasMatch())
                return true;
        }
        return false;
    }

    bool isInsideRoot(const QString& canonical) const
    {
        return canonical == m_canonicalRoot || canonical.startsWith(m_canonicalRoot + QLatin1Char('/'));
    }

    void collectLink(const QFileInfo& entry, const QString& relative)
    {
        const QString target = entry.canonicalFilePath();
        if (target.isEmpty() || !isInsideRoot(target)) {
            m_list.linksOut << relative;
            return;
        }
        // A folder linked from inside is packed where it really is.
        if (!QFileInfo(target).isFile())
            return;
        m_list.links << entry.absoluteFilePath();
        add(entry.absoluteFilePath(), QFileInfo(target).size());
    }

    void collectFolder(const QFileInfo& entry)
    {
        if (entry.fileName() == QLatin1String(".git") || entry.canonicalFilePath() == m_canonicalBuilds
            || QFileInfo::exists(entry.absoluteFilePath() + QStringLiteral("/CMakeCache.txt")))
            return;
        collect(entry.absoluteFilePath());
    }

    void add(const QString& path, qint64 size)
    {
        m_list.files << path;
        m_list.bytes += size;
    }

    ProjectFileList& m_list;
    const QDir m_root;
    const QString m_canonicalRoot;
    const QString m_canonicalBuilds;
    QList<QRegularExpression> m_excludes;
};

} // namespace

ProjectFileList collectProjectFiles(const QString& root, const QStringList& excludes, const QString& buildsFolder)
{
    ProjectFileList list;
    list.root = QDir(root).absolutePath();
    Collector(list, excludes, buildsFolder).collect(list.root);
    list.files.sort();
    return list;
}

QStringList stageProjectFiles(const ProjectFileList& list, const QString& stage, QString& error)
{
    const QDir root(list.root);
    QStringList staged;
    for (const QString& file : list.files) {
        const QString copy = stage + QLatin1Char('/') + root.relativeFilePath(file);
        if (!QDir().mkpath(QFileInfo(copy).absolutePath())) {
            error = QStringLiteral("cannot make folders below %1").arg(stage);
            return {};
        }
        QFile source(QFileInfo(file).canonicalFilePath());
        if (!source.copy(copy)) {
            error = QStringLiteral("cannot copy %1 into the scratch folder: %2").arg(file, source.errorString());
            return {};
        }
        staged << copy;
    }
    return staged;
}

#ifndef ZELZIPPER_H
#define ZELZIPPER_H

#include "zelapi_export.h"

#include <QStringList>
#include <QThread>

class QFile;
class QuaZip;
class QuaZipFile;

namespace ZelNameSpace {
namespace Internal {

// Packs a list of files into one zip archive on a thread of its own. The
// owner configures the archive path and the list, starts the thread, and
// reads errorMessage() (empty on success) once the thread has finished.
//
// A run in flight is never disturbed: while the thread runs, the configuring
// operations and createZip() called from another thread are refused with a
// warning and change nothing. The destructor waits for a running job.
class ZELAPI_INTERNAL_EXPORT ZelZipper : public QThread
{
    Q_OBJECT

public:
    explicit ZelZipper(QObject* parent);
    ~ZelZipper() override;

    void setFileName(const QString& name);
    QString fileName() const;
    QString errorMessage() const;

    void setFiles(const QStringList& list);
    void addFile(const QString& file);
    void addFiles(const QStringList& list);

    bool createZip();

private:
    class ArchiveSink;

    void run() override;

    bool refusedWhileRunning(const char* operation) const;
    bool packFiles();
    bool openArchive(const QStringList& paths);
    bool writeEntry(const QString& path);
    bool copySourceIntoEntry();
    int archiveErrorAfter(int zipError) const;
    void cleanup();

    QFile* m_realFile;
    QuaZip* m_quaZip;
    QuaZipFile* m_quaZipFile;
    ArchiveSink* m_archiveSink;
    QStringList m_files;
    QString m_zipFileName;
    QString m_errorMsg;
};

} // namespace Internal
} // namespace ZelNameSpace

#endif // ZELZIPPER_H

#ifndef ZELPROJECTINDEX_H
#define ZELPROJECTINDEX_H

#include "zelapi_export.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

namespace ZelNameSpace {
namespace Internal {

/**
 * @class ZelProjectIndex zelprojectindex.h <zelapi/zelprojectindex.h>
 * @brief Lists a project's files with their sizes and SHA-256 hashes and
 * gives the delta against a build service workspace's file list, so a
 * rebuild sends only what changed.
 *
 * The index keeps a cache file (the host chooses where; beside the project,
 * in a folder its packing leaves out): each file's size, modification time
 * and hash by path, like a version-control index. refresh() reads again only
 * a file whose size or modification time differs from the cache, so an
 * unchanged file is never read twice. delta() compares the result with the
 * service's list (the reply of <tt>GET /workspace?key=KEY</tt>): the files
 * to pack, whose archive is an ordinary ZelBuild run, and the paths that are
 * gone. A delta always holds the project's root <tt>CMakeLists.txt</tt>,
 * which marks the project's root for the service.
 *
 * Hashing runs on the calling thread: a first refresh() of a large project
 * reads every file once (Qt's SHA-256 does some hundred MB a second); later
 * ones read only what changed.
 */
class ZELAPI_EXPORT ZelProjectIndex
{
public:
    /** One file as the index and the service describe it. */
    struct File
    {
        /** Bytes of the file. */
        qint64 size = 0;
        /** SHA-256 of the file's bytes, in lower-case hex. */
        QByteArray sha256;
    };

    /** What a delta upload carries. */
    struct Delta
    {
        /** The service list's revision, for the upload's @c base parameter. */
        QString base;
        /** Absolute paths of the files to pack: new or changed, and CMakeLists.txt. */
        QStringList files;
        /** Paths below the root of the files the service has and the project no longer. */
        QStringList gone;
        /** Bytes of @c files together. */
        qint64 bytes = 0;
        /** How many of @c files differ from the service's list (CMakeLists.txt may not). */
        int changed = 0;
    };

    /**
     * An index of the project at @p root whose cache lives in @p cacheFile.
     * Nothing is read before refresh().
     * @param root the project's folder; the paths of the index are below it
     * @param cacheFile where sizes, times and hashes are kept between runs
     */
    ZelProjectIndex(const QString& root, const QString& cacheFile);

    /**
     * Describes @p files (absolute paths below the root, such as the list a
     * host packs) and writes the cache back. A file that cannot be read makes
     * it fail, with @p error naming the file and why; a cache that cannot be
     * written only costs the next run its reading.
     * @param files the project's files
     * @param error the reason of a failure, when given
     * @return true when every file was described
     */
    bool refresh(const QStringList& files, QString* error = nullptr);

    /**
     * What the last refresh() described.
     * @return each file's size and hash, by its path below the root
     */
    QMap<QString, File> files() const;

    /**
     * The delta from the service's file list @p workspaceReply (the JSON
     * body of <tt>GET /workspace?key=KEY</tt>: @c revision and @c files with
     * @c path, @c size and @c sha256) to the files of the last refresh().
     * @param workspaceReply the service's reply body
     * @param delta what to send, when the reply can be read
     * @return false when the reply is not such a list
     */
    bool delta(const QByteArray& workspaceReply, Delta* delta) const;

private:
    struct Cached
    {
        qint64 size = 0;
        qint64 modified = 0;
        QByteArray sha256;
    };

    QMap<QString, Cached> loadCache() const;
    void saveCache(const QMap<QString, Cached>& cache) const;

    QString m_root;
    QString m_cacheFile;
    QMap<QString, File> m_files;
};

} // namespace Internal
} // namespace ZelNameSpace

#endif // ZELPROJECTINDEX_H

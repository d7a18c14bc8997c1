#ifndef ZELMAPPEDBODY_P_H
#define ZELMAPPEDBODY_P_H

#include <QtGlobal>

// Qt 6 copies a byte array body to its HTTP thread without a read of the
// file per piece; Qt 5 takes 16 KiB per turn of its loop whatever the body
// is, so a mapping gains nothing there. Linux lets the pages already sent go
// back without unmapping them.
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0) && defined(Q_OS_LINUX)
#define ZELAPI_MAPPED_UPLOAD

#include <QBuffer>

class QFile;

namespace ZelNameSpace {
namespace Internal {

// A read-only buffer over the bytes of a file mapped into memory, the body
// of an upload. The mapping is its own, not the file's: it outlives the file
// being closed and ends with the buffer, which is left to the reply that
// reads it, since the network layer holds the address of the bytes until the
// reply is gone.
class ZelMappedBody : public QBuffer
{
public:
    // The open file's bytes, or null where they cannot be mapped (an empty
    // file, one larger than a byte array holds, a file system that cannot).
    static ZelMappedBody* map(QFile* file);
    ~ZelMappedBody() override;

    // Gives the pages before offset back to the system, in steps: they stay
    // the file's, so a part the network layer sends again is read back from
    // the file.
    void release(qint64 offset);

private:
    ZelMappedBody(uchar* address, qint64 size);

    uchar* const m_address;
    const qint64 m_size;
    qint64 m_released = 0;
};

} // namespace Internal
} // namespace ZelNameSpace

#endif
#endif // ZELMAPPEDBODY_P_H

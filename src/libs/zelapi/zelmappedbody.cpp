#include "zelmappedbody_p.h"

#ifdef ZELAPI_MAPPED_UPLOAD

#include <QFile>

#include <limits>

#include <sys/mman.h>

namespace ZelNameSpace {
namespace Internal {

namespace {

// The pages sent are given back a few mebibytes at a time, which keeps the
// resident size small at one system call per step.
const qint64 ReleaseStep = 4 * 1024 * 1024;

} // namespace

ZelMappedBody* ZelMappedBody::map(QFile* file)
{
    const qint64 size = file->size();
    const int descriptor = file->handle();
    if (size <= 0 || quint64(size) > quint64(std::numeric_limits<qsizetype>::max())
        || descriptor < 0)
        return nullptr;
    void* const address = ::mmap(nullptr, size_t(size), PROT_READ, MAP_SHARED, descriptor, 0);
    if (address == MAP_FAILED)
        return nullptr;
    return new ZelMappedBody(static_cast<uchar*>(address), size);
}

ZelMappedBody::ZelMappedBody(uchar* address, qint64 size)
    : m_address(address)
    , m_size(size)
{
    setData(QByteArray::fromRawData(reinterpret_cast<const char*>(address), qsizetype(size)));
    open(QIODevice::ReadOnly);
}

ZelMappedBody::~ZelMappedBody()
{
    close();
    ::munmap(m_address, size_t(m_size));
}

void ZelMappedBody::release(qint64 offset)
{
    const qint64 upTo = qMin(offset, m_size) / ReleaseStep * ReleaseStep;
    if (upTo <= m_released)
        return;
    ::madvise(m_address + m_released, size_t(upTo - m_released), MADV_DONTNEED);
    m_released = upTo;
}

} // namespace Internal
} // namespace ZelNameSpace

#endif

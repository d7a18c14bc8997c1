#include "http/tlscredentials.h"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>

#include <mutex>
#include <vector>

namespace zelbuildd {

namespace {

constexpr unsigned maxChainLength = 16;

// GnuTLS's retrieve function takes no pointer of the caller's: the pair in force is the
// process's, as there is one HTTPS front.
std::mutex presentedMutex;
std::shared_ptr<TlsCredentials> presented;
std::vector<std::shared_ptr<TlsCredentials>> replaced;

gnutls_datum_t datumOf(const QByteArray& bytes)
{
    return { reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.constData())),
        static_cast<unsigned>(bytes.size()) };
}

QByteArray exported(gnutls_pubkey_t key)
{
    gnutls_datum_t der {};
    if (gnutls_pubkey_export2(key, GNUTLS_X509_FMT_DER, &der) != GNUTLS_E_SUCCESS)
        return {};
    QByteArray bytes(reinterpret_cast<const char*>(der.data), static_cast<int>(der.size));
    gnutls_free(der.data);
    return bytes;
}

} // namespace

struct TlsCredentials::Gnutls
{
    gnutls_pcert_st chain[maxChainLength] {};
    unsigned chainLength = 0;
    gnutls_privkey_t key = nullptr;

    ~Gnutls()
    {
        for (unsigned index = 0; index < chainLength; ++index)
            gnutls_pcert_deinit(&chain[index]);
        if (key)
            gnutls_privkey_deinit(key);
    }

    // Whether the key's public half is the first certificate's.
    bool keyMatches() const
    {
        gnutls_pubkey_t fromKey = nullptr;
        if (gnutls_pubkey_init(&fromKey) != GNUTLS_E_SUCCESS)
            return false;
        const bool matches = gnutls_pubkey_import_privkey(fromKey, key, 0, 0) == GNUTLS_E_SUCCESS
            && exported(fromKey) == exported(chain[0].pubkey) && !exported(fromKey).isEmpty();
        gnutls_pubkey_deinit(fromKey);
        return matches;
    }
};

TlsCredentials::~TlsCredentials() = default;

std::shared_ptr<TlsCredentials> TlsCredentials::fromPem(
    const QByteArray& certificatePem, const QByteArray& keyPem, QString* error)
{
    std::shared_ptr<TlsCredentials> credentials(new TlsCredentials);
    credentials->gnutls_ = std::make_unique<Gnutls>();
    auto& gnutls = *credentials->gnutls_;
    const auto certificate = datumOf(certificatePem);
    unsigned length = maxChainLength;
    if (gnutls_pcert_list_import_x509_raw(
            gnutls.chain, &length, &certificate, GNUTLS_X509_FMT_PEM, 0)
            != GNUTLS_E_SUCCESS
        || length == 0) {
        *error = "the certificate file holds no PEM certificate";
        return nullptr;
    }
    gnutls.chainLength = length;
    const auto key = datumOf(keyPem);
    if (gnutls_privkey_init(&gnutls.key) != GNUTLS_E_SUCCESS
        || gnutls_privkey_import_x509_raw(gnutls.key, &key, GNUTLS_X509_FMT_PEM, nullptr, 0)
            != GNUTLS_E_SUCCESS) {
        *error = "the key file holds no PEM private key";
        return nullptr;
    }
    if (!gnutls.keyMatches()) {
        *error = "the key is not the certificate's";
        return nullptr;
    }
    return credentials;
}

void TlsCredentials::present(std::shared_ptr<TlsCredentials> credentials)
{
    std::lock_guard<std::mutex> lock(presentedMutex);
    if (presented)
        replaced.push_back(presented);
    presented = std::move(credentials);
}

namespace {

int retrieve(gnutls_session_t, const gnutls_datum_t*, int, const gnutls_pk_algorithm_t*, int,
    gnutls_pcert_st** chain, unsigned int* chainLength, gnutls_privkey_t* key)
{
    std::lock_guard<std::mutex> lock(presentedMutex);
    if (!presented)
        return -1;
    *chain = const_cast<gnutls_pcert_st*>(presented->gnutls().chain);
    *chainLength = presented->gnutls().chainLength;
    *key = presented->gnutls().key;
    return 0;
}

} // namespace

void* TlsCredentials::callback()
{
    return reinterpret_cast<void*>(&retrieve);
}

} // namespace zelbuildd

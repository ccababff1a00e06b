/*
 * Lets OpenSSL read and write a socket through SendSome and ReceiveSome. Finish turns a result
 * that would block into OpenSSL's retry flags, so the caller can tell waiting from failure.
 */
#include "SocketBio.h"

#include <cerrno>
#include <cstdint>

#include "FdIo.h"

namespace zyn {
namespace detail {

namespace {

constexpr char kBioName[] = "console socket";

int FdOf(BIO* bio)
{
    // The descriptor is stored in the data pointer itself, so there is nothing to allocate or
    // free.
    return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
}

int Finish(BIO* bio, ssize_t result, bool reading)
{
    // Flags left by an earlier call must go first, or a real error would still look like one to
    // retry.
    BIO_clear_retry_flags(bio);
    if (result < 0 && WouldBlock(errno)) {
        if (reading) {
            BIO_set_retry_read(bio);
        } else {
            BIO_set_retry_write(bio);
        }
    }
    return static_cast<int>(result);
}

int BioWrite(BIO* bio, const char* data, int size)
{
    return Finish(bio, SendSome(FdOf(bio), data, static_cast<std::size_t>(size)), false);
}

int BioRead(BIO* bio, char* buffer, int size)
{
    return Finish(bio, ReceiveSome(FdOf(bio), buffer, static_cast<std::size_t>(size)), true);
}

// Writes go straight to the socket, so a flush has nothing to do; nothing else is offered.
long BioCtrl(BIO*, int command, long, void*)
{
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int BioCreate(BIO* bio)
{
    // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD* MakeMethod()
{
    BIO_METHOD* method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, kBioName);
    if (method != nullptr &&
        (BIO_meth_set_write(method, &BioWrite) != 1 || BIO_meth_set_read(method, &BioRead) != 1 ||
         BIO_meth_set_ctrl(method, &BioCtrl) != 1 ||
         BIO_meth_set_create(method, &BioCreate) != 1)) {
        BIO_meth_free(method);
        return nullptr;
    }
    return method;
}

}  // namespace

BIO* NewSocketBio(int fd)
{
    // One method for the process, made once and kept for its life.
    static BIO_METHOD* const s_pMethod = MakeMethod();
    // A failed first attempt is kept as well, so later calls also return null.
    if (s_pMethod == nullptr) {
        return nullptr;
    }
    BIO* bio = BIO_new(s_pMethod);
    if (bio != nullptr) {
        BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
    }
    return bio;
}

}  // namespace detail
}  // namespace zyn

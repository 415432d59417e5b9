// Every C++ allocation of tavitunnel is zeroed when it is released. Requests,
// their parsed JSON and the start options carry the access key, and copies of
// it also pass through library temporaries that are not ours to wipe (the
// JSON lexer's token buffer, strings grown a character at a time); zeroing on
// release leaves none of them behind in freed memory. The buffers that hold
// the key while alive are wiped where they are used.
//
// operator new is replaced along with delete so that both ends of every
// allocation are ours (a sanitizer's runtime checks that they match).

#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include <cstddef>
#include <new>

void* operator new(std::size_t size) {
    if (void* pointer = ::malloc(size ? size : 1)) return pointer;
    throw std::bad_alloc();
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return ::malloc(size ? size : 1); }

void operator delete(void* pointer) noexcept {
    if (!pointer) return;
    ::explicit_bzero(pointer, ::malloc_usable_size(pointer));
    ::free(pointer);
}

void operator delete(void* pointer, std::size_t) noexcept { ::operator delete(pointer); }
void operator delete(void* pointer, const std::nothrow_t&) noexcept { ::operator delete(pointer); }

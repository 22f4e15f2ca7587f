// A growable array of plain records for the box path, whose sizes come from
// the file: every growth is checked, and a failed one is reported rather
// than thrown, so that a hostile count sends the job the remux way instead
// of ending the process.
#ifndef HUSHREEL_GROW_ARRAY_H
#define HUSHREEL_GROW_ARRAY_H

#include <cstddef>
#include <cstdint>
#include <type_traits>

extern "C" {
#include <libavutil/mem.h>
}

template <typename T> struct grow_array {
    static_assert(std::is_trivially_copyable_v<T>, "plain records only");
    T *data = nullptr;
    size_t size = 0;
    size_t cap = 0;
};

// Makes room for at least count records in all. False when memory ran out
// or the count is past what a size_t of bytes holds.
template <typename T> bool reserve(grow_array<T> *a, size_t count) {
    if (count <= a->cap) return true;
    size_t cap = a->cap ? a->cap : 16;
    while (cap < count) {
        if (cap > SIZE_MAX / 2 / sizeof(T)) return false;
        cap *= 2;
    }
    void *grown = av_realloc_array(a->data, cap, sizeof(T));
    if (!grown) return false;
    a->data = static_cast<T *>(grown);
    a->cap = cap;
    return true;
}

template <typename T> bool push(grow_array<T> *a, const T &value) {
    if (a->size == a->cap && !reserve(a, a->size + 1)) return false;
    a->data[a->size++] = value;
    return true;
}

template <typename T> void release(grow_array<T> *a) {
    av_freep(&a->data);
    a->size = 0;
    a->cap = 0;
}

#endif

/* memcpy and memset for the copies and clears the compiler generates (the
   toolchain's own library is never linked into guest code). */
typedef unsigned int size_t_;

void* memcpy(void* dst, const void* src, size_t_ n)
{
    unsigned char* d = dst;
    const unsigned char* s = src;
    while (n--) *d++ = *s++;
    return dst;
}

void* memset(void* dst, int c, size_t_ n)
{
    unsigned char* d = dst;
    while (n--) *d++ = (unsigned char)c;
    return dst;
}

/* Sums a table in data and leaves the result in a known word: the smallest
   program that uses text, data, bss and the stack. */
#ifdef QRECOMP_HOST
#define main qrecomp_host_main
#endif
static const unsigned table[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };
volatile unsigned probe_result;
unsigned probe_scratch[4];

int main(void)
{
    unsigned sum = 0;
    for (int i = 0; i < 8; i++)
        sum += table[i] * (unsigned)(i + 1);
    probe_scratch[0] = sum;
    probe_result = sum ^ 0x5A5A0000u;
    return (int)sum;
}

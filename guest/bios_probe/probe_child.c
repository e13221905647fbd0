/* A program that another program loads and starts with Exec: it leaves its
   first argument and a magic word at CHILD_RESULT and returns. Linked at
   0x80100000, clear of the program that starts it. */
#include "psx_hw.h"
#include "probe_slots.h"

int main(u32 arg0)
{
    *(volatile u32*)CHILD_RESULT = CHILD_MAGIC | (arg0 & 0xFFFF);
    return 7;
}

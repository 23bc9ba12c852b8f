/* A player's option kept the way games keep one: a variable in .bss that
 * the program's start sets to its default with one store (at the label
 * optstore_init), then reads. It prints where that store and the variable
 * are, and the value it reads back, once a frame for a few frames. */
#include "tw_guest.h"

volatile uint8_t optstore_volume;

int main(void)
{
    uint32_t init_pc;
    __asm__ volatile("la %0, optstore_init" : "=r"(init_pc));
    __asm__ volatile(".set push\n\t.set noreorder\n\t.globl optstore_init\n"
                     "optstore_init:\n\tsb %0, 0(%1)\n\t.set pop"
                     :
                     : "r"(7), "r"(&optstore_volume)
                     : "memory");
    printf("optstore: init store at %08x, volume at %08x, volume %u\n", (unsigned)init_pc,
           (unsigned)&optstore_volume, (unsigned)optstore_volume);
    return 0;
}

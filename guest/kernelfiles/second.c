/* Started by the kernel's LoadExec from cdfile's disc; ends through the
 * kernel's exit. */
#include "tw_guest.h"

void k_exit(int code);

int main(int argc, char **argv)
{
    printf("second: started by LoadExec (a0=%d)\n", argc);
    k_exit(7);
    printf("second: exit returned\n");
    return 0;
}

__asm__(".set noreorder\n"
        ".globl k_exit\n"
        "k_exit:\n"
        "  li $t2, 0xA0\n"
        "  jr $t2\n"
        "  li $t1, 0x06\n"
        ".set reorder\n");

/* Smallest guest program: one line through the kernel TTY. */
#include "tw_guest.h"

int main(void)
{
    puts("hello from the guest");
    return 0;
}

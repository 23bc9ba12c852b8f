/* Started by the kernel's LoadExec from cdfile's disc. */
#include "tw_guest.h"

int main(int argc, char **argv)
{
    printf("second: started by LoadExec (a0=%d)\n", argc);
    guest_done();
}

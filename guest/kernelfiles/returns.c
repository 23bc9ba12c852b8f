/* Loaded by Load and run by Exec: prints its two arguments through the
 * kernel's printf and returns to its caller. No runtime: its entry is the
 * function itself. */
int kprintf(const char *fmt, ...);

__attribute__((section(".entry"))) int _start(int a, int b)
{
    kprintf("returns: ran with %d %d\n", a, b);
    return 0;
}

__asm__(".set noreorder\n"
        ".globl kprintf\n"
        "kprintf:\n"
        "  li $t2, 0xA0\n"
        "  jr $t2\n"
        "  li $t1, 0x3F\n"
        ".set reorder\n");

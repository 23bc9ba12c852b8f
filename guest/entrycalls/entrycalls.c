/* Functions reached the way a game's code reaches its own: direct calls
 * (JAL) and calls through function pointers (JALR), never through a kernel
 * vector. The host watches them as function entries (the function trace, the
 * text translation, mod entry hooks and plans, draw-distance clamp sites)
 * and reads what they saw from the lines printed here:
 *   fn NAME ADDRESS        the functions the host expects in its trace
 *   sum N                  add3 (JAL) and twice (JALR)
 *   drawn HEX              the bytes the text routine received
 *   clamp in N / out N     the clamp probe in the program's text, then a copy
 *                          of it outside the text
 *   plan WORD              the word a mod plan may write at the game's entry
 *   host fn N              the function at kHostFn (only when main's argument
 *                          says the host hooks it)
 * The program ends by jumping to address 0 after "guest done". */
#include "tw_guest.h"

#define HOOK_MAGIC 0x484F4F4Bu /* main's argument when the host hooks kHostFn */
#define kHostFn 0x8F000000u    /* an address no guest code lies at */
#define kOutside 0x80180000u   /* RAM beyond the program's text */

/* A marker, then the word a plan writes (found by the host in the image). */
volatile uint32_t g_plan_word[2] = {0x504C414Eu, 0};

/* "こんにちは": the text routine's argument. */
static const unsigned char kGreeting[] = {0x82, 0xB1, 0x82, 0xF1, 0x82, 0xC9, 0x82, 0xBF, 0x82, 0xCD, 0x00};

static unsigned char g_drawn[32];

__attribute__((noinline)) int add3(int a, int b, int c) { return a + b + c; }

__attribute__((noinline)) int twice(int v) { return 2 * v; }

int (*volatile g_op)(int) = twice;

/* The text routine: keeps what it was asked to draw. */
__attribute__((noinline)) void draw_text(const unsigned char *s, int x, int y)
{
    unsigned i;
    for (i = 0; i + 1 < sizeof g_drawn && s[i] != 0; ++i) g_drawn[i] = s[i];
    g_drawn[i] = 0;
    (void)x;
    (void)y;
}

/* The clamp probe: a marker word (an OR into r0, which changes nothing), then
 * the site the host clamps: v0 = a0. */
int clamp_probe(int v);
__asm__(".set push\n.set noreorder\n.text\n.globl clamp_probe\n.ent clamp_probe\nclamp_probe:\n"
        "  ori $0, $0, 0x7777\n  addu $2, $4, $0\n  jr $31\n  nop\n.end clamp_probe\n.set pop\n");

int main(int flags)
{
    unsigned i;
    int (*outside)(int) = (int (*)(int))kOutside;

    printf("fn add3 %08x\n", (unsigned)add3);
    printf("fn twice %08x\n", (unsigned)twice);
    printf("fn draw_text %08x\n", (unsigned)draw_text);
    printf("fn clamp_probe %08x\n", (unsigned)clamp_probe);

    printf("sum %d\n", add3(1, 2, 3) + g_op(20));

    draw_text(kGreeting, 16, 32);
    printf("drawn ");
    for (i = 0; g_drawn[i] != 0; ++i) printf("%02x", g_drawn[i]);
    printf("\n");

    printf("clamp in %d\n", clamp_probe(60));
    for (i = 0; i < 4; ++i) ((volatile uint32_t *)kOutside)[i] = ((const volatile uint32_t *)clamp_probe)[i];
    printf("clamp out %d\n", outside(60));

    printf("plan %x\n", (unsigned)g_plan_word[1]);
    if ((uint32_t)flags == HOOK_MAGIC) printf("host fn %d\n", ((int (*)(int))kHostFn)(21));

    printf("checks: %u ok, %u bad\n", check_ok_count(), check_bad_count());
    puts("guest done");
    ((void (*)(void))0)();
    return 0;
}

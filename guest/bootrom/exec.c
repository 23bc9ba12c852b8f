/* Programs and the rest of the system calls: PS-X EXE loading from the
 * disc (the boot file, LoadTest, Load, Exec, LoadExec), FlushCache,
 * SetConf/GetConf, GetSystemInfo, the exit and SystemError calls (each
 * prints what happened on the TTY and stops the console there), and
 * GetSysSp. */
#include "bootrom.h"
#include "tw_guest.h"

#define SECTOR 2048
#define RAM_END 0x00200000u /* 2 MiB */
#define KERNEL_END 0x00010000u

/* Exec's header: the EXE header's words from 10h on (pc, gp, text address
 * and size, data address and size, bss address and size, stack base and
 * size), then the caller's ra, sp, fp, gp and s0. */
enum { H_PC, H_GP, H_TADDR, H_TSIZE, H_DADDR, H_DSIZE, H_BADDR, H_BSIZE, H_SADDR, H_SSIZE, H_WORDS = 15 };

#define exe_sector kernel_sector
ROM_RAM static uint32_t boot_stack_base, boot_stack_size;
ROM_RAM static uint32_t conf_stacktop;
ROM_RAM static char loadexec_name[64];
ROM_RAM static uint32_t loadexec_header[H_WORDS];

int exec_enter(uint32_t *header, uint32_t a0, uint32_t a1);
void kernel_flush_cache(void);

static uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

static int upper(int c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; }

const char *exe_error_text(int err)
{
    switch (err) {
    case EXE_NOT_FOUND: return "not found on the disc";
    case EXE_READ: return "a disc sector could not be read";
    case EXE_NOT_EXE: return "the boot file is not a PS-X EXE";
    case EXE_BAD_ADDR: return "the EXE header's load address or size is outside user RAM";
    case EXE_BAD_ENTRY: return "the EXE header's entry point is not inside its code";
    case EXE_TRUNCATED: return "the EXE is truncated: the file is shorter than its header says";
    default: return "the program could not be loaded";
    }
}

/* A disc path without its "cdrom:" device (any other device has no
 * programs); 0 when it names another device. */
static const char *disc_path(const char *path)
{
    const char *colon = path;
    while (*colon && *colon != ':') colon++;
    if (!*colon) return path;
    const char *dev = "cdrom";
    int n = 0;
    while (dev[n] && (path[n] | 0x20) == dev[n]) n++;
    if (dev[n] || (path + n != colon && !(path[n] == '0' && path + n + 1 == colon))) return 0;
    return colon + 1;
}

/* Reads the EXE header of path into header (and the body into RAM when
 * body is set, then flushes the instruction cache). 0 or an EXE_ error. */
int exe_load(const char *path, uint32_t *header, int body)
{
    path = disc_path(path);
    if (!path) return EXE_NOT_FOUND;
    uint32_t lba, size;
    int is_dir = 0;
    int r = iso_find(path, &lba, &size, &is_dir);
    if (r < 0) return EXE_READ;
    if (r == 0 || is_dir) return EXE_NOT_FOUND;
    if (kernel_cd_read(lba, 1, exe_sector)) return EXE_READ;
    if (memcmp(exe_sector, "PS-X EXE", 8) != 0) return EXE_NOT_EXE;
    for (int i = 0; i < H_SSIZE + 1; i++) header[i] = le32(exe_sector + 0x10 + 4 * i);
    uint32_t pc = header[H_PC], t_addr = header[H_TADDR], t_size = header[H_TSIZE];
    uint32_t seg = t_addr >> 29, phys = t_addr & 0x1FFFFFFFu;
    if ((seg != 0 && seg != 4 && seg != 5) || phys < KERNEL_END || phys >= RAM_END || t_size == 0 ||
        t_size > RAM_END - phys)
        return EXE_BAD_ADDR;
    if (((pc >> 29) != 0 && (pc >> 29) != 4 && (pc >> 29) != 5) || (pc & 3) || (pc & 0x1FFFFFFFu) < phys ||
        (pc & 0x1FFFFFFFu) >= phys + t_size)
        return EXE_BAD_ENTRY;
    if (size < SECTOR || t_size > size - SECTOR) return EXE_TRUNCATED;
    if (!body) return 0;
    uint32_t whole = t_size / SECTOR;
    if (whole && kernel_cd_read(lba + 1, whole, (void *)t_addr)) return EXE_READ;
    uint32_t rest = t_size - whole * SECTOR;
    if (rest) {
        if (kernel_cd_read(lba + 1 + whole, 1, exe_sector)) return EXE_READ;
        memcpy((void *)(t_addr + whole * SECTOR), exe_sector, rest);
    }
    kernel_flush_cache();
    return 0;
}

/* Zero-fills a program's bss when it lies in user RAM. */
void exe_clear_bss(uint32_t addr, uint32_t size)
{
    if (size == 0) return;
    uint32_t phys = addr & 0x1FFFFFFFu;
    if (phys < KERNEL_END || phys >= RAM_END || size > RAM_END - phys) return;
    memset((void *)addr, 0, size);
}

void exe_note_boot_stack(uint32_t base, uint32_t size)
{
    boot_stack_base = base;
    boot_stack_size = size;
}

static int k_load_test(const char *path, uint32_t *header)
{
    if (!path || !header) return 0;
    int err = exe_load(path, header, 0);
    return err ? 0 : (int)header[H_PC];
}

static int k_load(const char *path, uint32_t *header)
{
    if (!path || !header) return 0;
    int err = exe_load(path, header, 1);
    if (err) printf("kernel: Load %s: %s\n", path, exe_error_text(err));
    return err ? 0 : 1;
}

/* Exec: clears the bss, sets sp = fp = stack base + size (unless the base
 * is 0) and gp, and calls the program with two arguments; 1 when it
 * returns. */
static int k_exec(uint32_t *header, uint32_t a0, uint32_t a1)
{
    if (!header) return 0;
    exe_clear_bss(header[H_BADDR], header[H_BSIZE]);
    return exec_enter(header, a0, a1);
}

static void halt(void)
{
    for (;;) {
    }
}

/* LoadExec: the name as the console's kernel takes it (upper case after
 * the device, ";1" added when there is no version), the program loaded and
 * started with the given stack; when it returns or cannot be loaded the
 * console stops there. */
static void k_load_exec(const char *path, uint32_t stack_base, uint32_t stack_size)
{
    int n = 0, after_colon = 0, has_version = 0;
    if (!path) path = "";
    for (const char *p = path; *p && n < (int)sizeof loadexec_name - 3; p++) {
        int c = (unsigned char)*p;
        if (after_colon) c = upper(c);
        if (c == ':') after_colon = 1;
        if (c == ';') has_version = 1;
        loadexec_name[n++] = (char)c;
    }
    if (!has_version) {
        loadexec_name[n++] = ';';
        loadexec_name[n++] = '1';
    }
    loadexec_name[n] = 0;
    int err = exe_load(loadexec_name, loadexec_header, 1);
    if (err) {
        printf("kernel: LoadExec %s: %s\n", loadexec_name, exe_error_text(err));
        halt();
    }
    printf("kernel: LoadExec %s at %08X\n", loadexec_name, (unsigned)loadexec_header[H_PC]);
    loadexec_header[H_SADDR] = stack_base;
    loadexec_header[H_SSIZE] = stack_size;
    __asm__ volatile("li $a0, 2\n\tsyscall\n\tnop" ::: "$2", "$4", "memory"); /* ExitCriticalSection */
    k_exec(loadexec_header, 1, 0);
    printf("kernel: the program started by LoadExec returned\n");
    halt();
}

/* ---- configuration and system information -------------------------------------------- */

static void k_set_conf(uint32_t events, uint32_t threads, uint32_t stacktop)
{
    kernel_configure(events, threads);
    conf_stacktop = stacktop;
}

static void k_get_conf(uint32_t *events, uint32_t *threads, uint32_t *stacktop)
{
    if (events) *events = kernel_evcb_count;
    if (threads) *threads = kernel_tcb_count;
    if (stacktop) *stacktop = conf_stacktop;
}

void exec_set_stacktop(uint32_t top) { conf_stacktop = top; }

static const char kernel_version[] = "tarnwheel open kernel";

static uint32_t k_get_system_info(uint32_t index)
{
    static const uint16_t halves[] = {0, 0x400, 0, 0x200, 0, 0, 1, 1, 1}; /* 06h..0Eh */
    switch (index) {
    case 0: return 0x20260101u;
    case 1: return 3;
    case 2: return (uint32_t)kernel_version;
    case 5: return *(volatile uint32_t *)0x80000060u << 10;
    default: return index >= 6 && index <= 0x0E ? halves[index - 6] : 0;
    }
}

static uint32_t k_get_sys_sp(void) { return conf_stacktop; }

/* _boot: a warm boot, through the reset entry: the kernel set up again and
 * the disc booted as at power-on. */
static void k_boot(void)
{
    TW_MTC0(12, 0);
    printf("kernel: _boot: restarting from the disc\n");
    ((void (*)(void))0xBFC00000u)();
}

/* ---- the end of a program ---------------------------------------------------------------- */

static void k_exit(int code)
{
    printf("kernel: the program called exit(%d)\n", code);
    halt();
}

static void k_system_error(uint32_t type, uint32_t code)
{
    printf("kernel: SystemError %c %X\n", (type >= 0x20 && type < 0x7F) ? (int)type : '?', (unsigned)code);
    halt();
}

/* The other SystemError entries of the tables. */
static void system_error_a4f(void) { k_system_error('A', 0x4F); }
static void system_error_a50(void) { k_system_error('A', 0x50); }
static void system_error_a53(void) { k_system_error('A', 0x53); }

#define FN(f) ((uint32_t)(f))

void exec_init(void)
{
    uint32_t *a0 = (uint32_t *)0x80000200u;
    a0[0x06] = FN(k_exit);
    a0[0x3A] = FN(k_exit);
    a0[0x40] = FN(kernel_unresolved_exception);
    a0[0x41] = FN(k_load_test);
    a0[0x42] = FN(k_load);
    a0[0x43] = FN(k_exec);
    a0[0x44] = FN(kernel_flush_cache);
    a0[0x4F] = FN(system_error_a4f);
    a0[0x50] = FN(system_error_a50);
    a0[0x51] = FN(k_load_exec);
    a0[0x52] = FN(k_get_sys_sp);
    a0[0x53] = FN(system_error_a53);
    a0[0x9C] = FN(k_set_conf);
    a0[0xA0] = FN(k_boot);
    a0[0x9D] = FN(k_get_conf);
    a0[0xA1] = FN(k_system_error);
    a0[0xB4] = FN(k_get_system_info);
    kernel_b0_table[0x38] = FN(k_exit);
    conf_stacktop = 0x801FFF00u;
}

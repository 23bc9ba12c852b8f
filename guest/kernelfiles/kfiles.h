/* The kernel's file, card, CD and program calls, as the file programs call
 * them (calls.S). */
#ifndef KFILES_H
#define KFILES_H

#include <stdint.h>

/* Declares the kernel calls that cover files, memory cards, CD reads, program loading and events,
   with the directory record and the mode bits they take. A directory scan passes one
   caller-supplied record to firstfile and then to nextfile. The record is 40 bytes, a 20-byte name
   followed by five words, and that layout has to stay as the kernel expects it. */
struct direntry {
    char name[20];
    uint32_t attr, size, next, sector, reserved;
};

int open(const char *name, uint32_t mode);
int lseek(int fd, int32_t offset, int whence);
int read(int fd, void *dst, int len);
int write(int fd, const void *src, int len);
int close(int fd);
int isatty(int fd);
int getc(int fd);
int putc(int c, int fd);
int k_getchar(void);
int LoadTest(const char *name, uint32_t *header);
int Load(const char *name, uint32_t *header);
int Exec(uint32_t *header, uint32_t a0, uint32_t a1);
void FlushCache(void);
void LoadExec(const char *name, uint32_t stack_base, uint32_t stack_size);
int _bu_init(void);
void SetConf(uint32_t events, uint32_t threads, uint32_t stacktop);
void GetConf(uint32_t *events, uint32_t *threads, uint32_t *stacktop);
int CdAsyncSeekL(const uint8_t *msf);
int CdAsyncReadSector(int count, void *dst, uint32_t mode);
int CdGetLbn(const char *name);
int CdReadSector(int count, int sector, void *dst);
int CdGetStatus(void);
int _card_info(uint32_t port);
int _card_load(uint32_t port);
uint32_t GetSystemInfo(uint32_t index);

uint32_t OpenEvent(uint32_t cls, uint32_t spec, uint32_t mode, void (*fn)(void));
int CloseEvent(uint32_t ev);
int WaitEvent(uint32_t ev);
int TestEvent(uint32_t ev);
int EnableEvent(uint32_t ev);
int cd(const char *path);
int format(const char *dev);
struct direntry *firstfile(const char *pattern, struct direntry *d);
struct direntry *nextfile(struct direntry *d);
int rename(const char *from, const char *to);
int erase(const char *name);
int undelete(const char *name);
void InitCARD(uint32_t pad_enable);
int StartCARD(void);
int StopCARD(void);
int _card_write(uint32_t port, uint32_t sector, const void *src);
int _card_read(uint32_t port, uint32_t sector, void *dst);
int _new_card(void);
uint32_t _get_errno(void);
uint32_t _get_error(int fd);
uint32_t _card_status(uint32_t slot);
uint32_t _card_wait(uint32_t slot);
uint32_t sys_call(uint32_t fn);

#define O_RDONLY 0x0001
#define O_WRONLY 0x0002
/* Both access bits together: 0x0001 | 0x0002 = 0x0003. */
#define O_RDWR 0x0003
#define O_CREAT 0x0200
/* The block count travels in the upper half of the mode, clear of the flag bits below: O_CREAT |
   O_BLOCKS(2) is 0x00020200. The cast to unsigned comes first, so a large count is not shifted
   into a sign bit. */
#define O_BLOCKS(n) ((uint32_t)(n) << 16)

#endif

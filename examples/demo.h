/* The example host's parts, one per service. Each returns 0 on success. */
#ifndef OVRA_DEMO_H
#define OVRA_DEMO_H

int demo_logging(const char *data_dir);
int demo_memleak(const char *data_dir);
int demo_fdleak(const char *data_dir);
int demo_camscope(const char *data_dir);
int demo_leak_report(const char *data_dir);

#endif

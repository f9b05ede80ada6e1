/* A plugin that the fork storm loads and unloads over and over, so that
 * forks happen while another thread is inside dlopen or dlclose. */
int fork_plugin_answer(void) { return 42; }

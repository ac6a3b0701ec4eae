// tallix-export: main() only; the program is export.cc.
int export_main(int argc, char **argv);

int main(int argc, char **argv) { return export_main(argc, argv); }

// main.cc -- tallixctl, the operator's front end of tallix accounting nodes.
#include "tallixctl.h"

int main(int argc, char **argv)
{
	return tallixctl_main(argc, argv);
}

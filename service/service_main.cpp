// The service program: "service NAME start|stop|restart|main [args] [-f]".
#include "service/service.h"

int main(int argc, char **argv) { return service_dispatch(argc, argv); }

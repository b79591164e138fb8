// Handlers of traffic-control devices, classes and filters.
#pragma once

// Quality of service.
int start_qos();
int stop_qos();

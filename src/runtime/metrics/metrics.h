#pragma once

// The whole metrics library: registry and families, every metric kind and the collected records.
#include "runtime/metrics/client_metric.h"
#include "runtime/metrics/counter.h"
#include "runtime/metrics/family.h"
#include "runtime/metrics/histogram.h"
#include "runtime/metrics/metric.h"
#include "runtime/metrics/stat_data.h"
#include "runtime/metrics/summary.h"
#include "runtime/metrics/value_stat.h"

// The measurement-module section of the throttle diagnosis report: one record
// per module M1 to M10 with its entries, each declared once with its defaults.
// The sanity module M0 has no record of its own: it is the report's environment.
// Plain values; nothing here fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/record_fields.h"

namespace korvel {

// ---- M1: baseline latency -------------------------------------------------

#define KORVEL_BASELINE_TARGET_FIELDS(F) \
  F(std::string, target_id, {})          \
  F(std::string, host, {})               \
  F(std::string, ip, {})                 \
  F(double, dns_ms, 0.0)                 \
  F(double, tcp_connect_ms, 0.0)         \
  F(double, rtt_min_ms, 0.0)             \
  F(double, rtt_avg_ms, 0.0)             \
  F(double, rtt_max_ms, 0.0)             \
  F(double, jitter_ms, 0.0)              \
  F(double, loss_pct, 0.0)               \
  F(std::int64_t, path_mtu, 0)
// Each list hands its (type, name, default) triples to whatever macro is passed as F, so a field
// is added or changed in the list alone. A type with a comma outside parentheses, such as a
// template with two arguments, would be split by the preprocessor and needs an alias. A record
// used inside another must come first, as this one does for BaselineModule's `targets`. A plain
// field left at its default looks like a measured value: a loss_pct of 0.0 may mean no loss or no
// measurement. The std::optional fields of later modules keep the two apart.
KORVEL_RECORD(BaselineTarget, KORVEL_BASELINE_TARGET_FIELDS)

#define KORVEL_BASELINE_MODULE_FIELDS(F) \
  F(FloatMap, resolver_dns_ms, {})       \
  F(std::vector<BaselineTarget>, targets, {})
KORVEL_RECORD(BaselineModule, KORVEL_BASELINE_MODULE_FIELDS)

// ---- M2: single-flow throughput -------------------------------------------

#define KORVEL_SINGLE_FLOW_RESULT_FIELDS(F) \
  F(std::string, target_id, {})             \
  F(std::string, host, {})                  \
  F(std::string, locality, {})              \
  F(double, duration_sec, 0.0)              \
  F(double, sample_interval_sec, 0.0)       \
  F(std::int64_t, total_bytes, 0)           \
  F(double, avg_bps, 0.0)                   \
  F(double, peak_bps, 0.0)                  \
  F(double, sustained_bps, 0.0)             \
  F(bool, supports_range, false)            \
  F(std::vector<double>, samples_bps, {})
KORVEL_RECORD(SingleFlowResult, KORVEL_SINGLE_FLOW_RESULT_FIELDS)

// ---- M3: flow scaling -------------------------------------------------------

#define KORVEL_SCALING_POINT_FIELDS(F) \
  F(std::int64_t, connections, 0)      \
  F(double, aggregate_bps, 0.0)        \
  F(double, per_flow_bps, 0.0)         \
  F(double, duration_sec, 0.0)         \
  F(std::int64_t, bytes_transferred, 0)
KORVEL_RECORD(ScalingPoint, KORVEL_SCALING_POINT_FIELDS)

#define KORVEL_FLOW_SCALING_RESULT_FIELDS(F) \
  F(std::string, target_id, {})              \
  F(std::string, host, {})                   \
  F(std::string, locality, {})               \
  F(bool, supports_range, false)             \
  F(std::vector<ScalingPoint>, points, {})   \
  F(double, scaling_ratio_16_to_1, 0.0)      \
  F(double, scaling_ratio_4_to_1, 0.0)
KORVEL_RECORD(FlowScalingResult, KORVEL_FLOW_SCALING_RESULT_FIELDS)

// ---- M4: destination independence -----------------------------------------

#define KORVEL_DESTINATION_INDEPENDENCE_FIELDS(F) \
  F(std::string, host_a, {})                      \
  F(std::string, host_b, {})                      \
  F(double, solo_a_bps, 0.0)                      \
  F(double, solo_b_bps, 0.0)                      \
  F(double, concurrent_a_bps, 0.0)                \
  F(double, concurrent_b_bps, 0.0)                \
  F(double, concurrent_total_bps, 0.0)            \
  F(double, independence_ratio, 1.0)
KORVEL_RECORD(DestinationIndependence, KORVEL_DESTINATION_INDEPENDENCE_FIELDS)

// ---- M5: burst bucket -------------------------------------------------------

#define KORVEL_BURST_BUCKET_RESULT_FIELDS(F)                  \
  F(std::string, target_id, {})                               \
  F(std::string, host, {})                                    \
  F(double, initial_burst_bps, 0.0)                           \
  F(double, burst_duration_sec, 0.0)                          \
  F(double, sustained_bps, 0.0)                               \
  F(double, burst_to_sustained_ratio, 0.0)                    \
  F(std::int64_t, estimated_bucket_bytes, 0)                  \
  F(std::string, drop_shape, {})                              \
  F(std::optional<double>, refill_30s_burst_bps, std::nullopt)  \
  F(std::optional<double>, refill_120s_burst_bps, std::nullopt) \
  F(std::optional<double>, refill_30s_ratio, std::nullopt)      \
  F(std::optional<double>, refill_120s_ratio, std::nullopt)
KORVEL_RECORD(BurstBucketResult, KORVEL_BURST_BUCKET_RESULT_FIELDS)

// ---- M6: policing and shaping ----------------------------------------------

#define KORVEL_POLICING_SHAPING_RESULT_FIELDS(F) \
  F(std::string, target_id, {})                  \
  F(std::string, host, {})                       \
  F(double, idle_rtt_ms, 0.0)                    \
  F(double, loaded_rtt_ms, 0.0)                  \
  F(double, rtt_inflation_ms, 0.0)               \
  F(double, rtt_inflation_ratio, 0.0)            \
  F(std::int64_t, tcp_packets_sent_delta, 0)     \
  F(std::int64_t, tcp_retransmits_delta, 0)      \
  F(double, retransmit_rate_pct, 0.0)            \
  F(std::int64_t, connection_resets, 0)          \
  F(double, throughput_cov, 0.0)                 \
  F(std::string, mechanism_hint, {})
KORVEL_RECORD(PolicingShapingResult, KORVEL_POLICING_SHAPING_RESULT_FIELDS)

// ---- M7: protocol and port --------------------------------------------------

#define KORVEL_PROTOCOL_PORT_RESULT_FIELDS(F)             \
  F(std::string, host, {})                                \
  F(std::optional<double>, http1_1_bps, std::nullopt)     \
  F(std::optional<double>, http2_bps, std::nullopt)       \
  F(std::optional<double>, http3_bps, std::nullopt)       \
  F(std::string, http3_status, {})                        \
  F(std::optional<double>, https_bps, std::nullopt)       \
  F(std::optional<double>, http_plain_bps, std::nullopt)  \
  F(std::optional<double>, port_443_bps, std::nullopt)    \
  F(std::optional<std::int64_t>, alt_port, std::nullopt)  \
  F(std::optional<double>, alt_port_bps, std::nullopt)    \
  F(std::optional<double>, ipv4_bps, std::nullopt)        \
  F(std::optional<double>, ipv6_bps, std::nullopt)        \
  F(std::optional<double>, sni_default_bps, std::nullopt) \
  F(std::optional<double>, sni_alt_bps, std::nullopt)     \
  F(std::string, sni_label, {})
KORVEL_RECORD(ProtocolPortResult, KORVEL_PROTOCOL_PORT_RESULT_FIELDS)

// ---- M8: time, volume and upload --------------------------------------------

#define KORVEL_TIME_SAMPLE_FIELDS(F) \
  F(std::string, timestamp, {})      \
  F(double, epoch, 0.0)              \
  F(std::int32_t, hour, 0)           \
  F(bool, is_weekend, false)         \
  F(std::string, interface, {})      \
  F(std::string, ssid, {})           \
  F(std::string, network_id, {})     \
  F(std::string, source, {})         \
  F(std::string, target_group, {})   \
  F(std::string, host, {})           \
  F(double, download_bps, 0.0)       \
  F(double, upload_bps, 0.0)         \
  F(double, rtt_ms, 0.0)             \
  F(std::int64_t, bytes_used, 0)     \
  F(std::vector<double>, series_bps, {})
KORVEL_RECORD(TimeSample, KORVEL_TIME_SAMPLE_FIELDS)

#define KORVEL_TIME_VOLUME_UPLOAD_FIELDS(F)                            \
  F(double, session_start_probe_bps, 0.0)                              \
  F(double, session_end_probe_bps, 0.0)                                \
  F(double, session_drift_ratio, 1.0)                                  \
  F(std::int64_t, volume_tested_bytes, 0)                              \
  F(double, volume_pre_step_bps, 0.0)                                  \
  F(double, volume_post_step_bps, 0.0)                                 \
  F(std::optional<std::int64_t>, volume_step_down_at_bytes, std::nullopt) \
  F(double, download_bps, 0.0)                                         \
  F(double, upload_bps, 0.0)                                           \
  F(double, asymmetry_ratio, 1.0)                                      \
  F(std::vector<TimeSample>, samples, {})
KORVEL_RECORD(TimeVolumeUpload, KORVEL_TIME_VOLUME_UPLOAD_FIELDS)

// ---- M9: ground truth ---------------------------------------------------------

#define KORVEL_GROUND_TRUTH_FIELDS(F)                               \
  F(std::optional<std::string>, proxy_url_redacted, std::nullopt)   \
  F(std::optional<double>, direct_1_bps, std::nullopt)              \
  F(std::optional<double>, proxy_1_bps, std::nullopt)               \
  F(std::optional<double>, direct_16_bps, std::nullopt)             \
  F(std::optional<double>, proxy_16_bps, std::nullopt)              \
  F(std::optional<double>, proxy_speedup_ratio, std::nullopt)       \
  F(std::optional<double>, own_server_random_bps, std::nullopt)     \
  F(std::optional<double>, own_server_video_bps, std::nullopt)      \
  F(FloatMap, own_server_port_sweep, {})                            \
  F(std::optional<double>, udp_echo_loss_pct, std::nullopt)
KORVEL_RECORD(GroundTruth, KORVEL_GROUND_TRUTH_FIELDS)

// ---- M10: local versus international reach ------------------------------------

#define KORVEL_TRACE_HOP_FIELDS(F)                \
  F(std::int64_t, hop, 0)                         \
  F(std::string, ip, {})                          \
  F(std::optional<double>, rtt_ms, std::nullopt)  \
  F(std::string, asn, {})                         \
  F(std::string, country, {})
KORVEL_RECORD(TraceHop, KORVEL_TRACE_HOP_FIELDS)

#define KORVEL_ROUTE_TRACE_FIELDS(F)       \
  F(std::string, target_id, {})            \
  F(std::string, host, {})                 \
  F(std::string, dest_ip, {})              \
  F(std::string, dest_asn, {})             \
  F(std::string, dest_country, {})         \
  F(std::string, locality, {})             \
  F(double, throughput_1_bps, 0.0)         \
  F(double, throughput_16_bps, 0.0)        \
  F(double, rtt_ms, 0.0)                   \
  F(std::vector<TraceHop>, hops, {})       \
  F(std::vector<std::string>, upstream_asns, {})
KORVEL_RECORD(RouteTrace, KORVEL_ROUTE_TRACE_FIELDS)

#define KORVEL_LOCAL_VS_INTL_FIELDS(F)                                 \
  F(std::optional<double>, domestic_median_bps, std::nullopt)          \
  F(std::optional<double>, international_median_bps, std::nullopt)     \
  F(std::optional<double>, isp_cached_median_bps, std::nullopt)        \
  F(std::optional<double>, domestic_16_bps, std::nullopt)              \
  F(std::optional<double>, international_16_bps, std::nullopt)         \
  F(std::optional<double>, isp_cached_16_bps, std::nullopt)            \
  F(std::optional<std::string>, shared_slow_upstream_asn, std::nullopt) \
  F(std::vector<std::string>, fast_international_asns, {})             \
  F(std::vector<std::string>, slow_international_asns, {})             \
  F(std::vector<RouteTrace>, traces, {})
KORVEL_RECORD(LocalVsIntl, KORVEL_LOCAL_VS_INTL_FIELDS)

// ---- the section ------------------------------------------------------------------

#define KORVEL_REPORT_MODULES_FIELDS(F)                                  \
  F(BaselineModule, m1_baseline, {})                                     \
  F(std::vector<SingleFlowResult>, m2_single_flow, {})                   \
  F(std::vector<FlowScalingResult>, m3_flow_scaling, {})                 \
  F(DestinationIndependence, m4_destination_independence, {})            \
  F(std::vector<BurstBucketResult>, m5_burst_bucket, {})                 \
  F(std::vector<PolicingShapingResult>, m6_policing_shaping, {})         \
  F(std::vector<ProtocolPortResult>, m7_protocol_port, {})               \
  F(TimeVolumeUpload, m8_time_volume_upload, {})                         \
  F(GroundTruth, m9_ground_truth, {})                                    \
  F(LocalVsIntl, m10_local_vs_intl, {})
KORVEL_RECORD(ReportModules, KORVEL_REPORT_MODULES_FIELDS)

}  // namespace korvel

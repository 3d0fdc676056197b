// Sends log records to the service with the OpenTelemetry JavaScript SDK:
//   node export_test.mjs PROTOCOL   (PROTOCOL: json or proto)
// VARROW_OTLP_URL is the service's /v1/logs. Every record carries the run's
// tag in its attributes, so that the caller can find its rows. Exits 0 once
// the exporter reported every export successful.
import { SeverityNumber as S } from '@opentelemetry/api-logs';
import { LoggerProvider, BatchLogRecordProcessor } from '@opentelemetry/sdk-logs';
import { resourceFromAttributes } from '@opentelemetry/resources';
import { OTLPLogExporter as JsonExporter } from '@opentelemetry/exporter-logs-otlp-http';
import { OTLPLogExporter as ProtoExporter } from '@opentelemetry/exporter-logs-otlp-proto';

const protocol = process.argv[2];
const url = process.env.VARROW_OTLP_URL;
const tag = process.env.VARROW_TEST_TAG ?? 'otlp';
if (!url || !['json', 'proto'].includes(protocol)) {
  console.error('usage: VARROW_OTLP_URL=... node export_test.mjs json|proto');
  process.exit(2);
}

const Exporter = protocol === 'json' ? JsonExporter : ProtoExporter;
const inner = new Exporter({ url, compression: protocol === 'proto' ? 'gzip' : 'none' });
// The exporter's own verdict on each export, which the SDK otherwise keeps to itself.
const failures = [];
const exporter = {
  export(records, done) {
    inner.export(records, (result) => {
      if (result.code !== 0) failures.push(String(result.error ?? result.code));
      done(result);
    });
  },
  shutdown: () => inner.shutdown(),
  forceFlush: () => (inner.forceFlush ? inner.forceFlush() : Promise.resolve()),
};

const resource = resourceFromAttributes({ 'service.name': 'otel-' + protocol, 'deployment.environment': 'test' });
const provider = new LoggerProvider({
  resource,
  processors: [new BatchLogRecordProcessor({ exporter, maxExportBatchSize: 100 })],
});

const logger = provider.getLogger('varrow.test', '1.0.0');
logger.emit({ severityNumber: S.WARN, severityText: 'WARN', body: 'stock low', attributes: { tag, sku: 'A-1', count: 3 } });
logger.emit({ severityNumber: S.DEBUG, body: { event: 'paid', amount: 12.5 }, attributes: { tag } });
logger.emit({ severityText: 'ERROR', body: 'by text only', attributes: { tag } });
for (let i = 0; i < 250; i++) {
  logger.emit({ severityNumber: S.INFO, body: `bulk ${i}`, attributes: { tag, i } });
}
await provider.forceFlush();
await provider.shutdown();
if (failures.length) {
  console.error('exports failed:', failures.join('; '));
  process.exit(1);
}
console.log('exported');

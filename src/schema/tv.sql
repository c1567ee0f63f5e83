CREATE OR REPLACE VIEW `tv` AS
SELECT `sn`, `src`, `prop`,
       CASE WHEN `scale` < 0 THEN `val_s` ELSE `val_n` / POWER(10, `scale`) END AS `val`,
       `session`, `created`, `updated`
FROM `telemetry`

CREATE TABLE IF NOT EXISTS `telemetry` (
  `id` bigint unsigned NOT NULL AUTO_INCREMENT COMMENT '自增主键',
  `sn` varchar(128) NOT NULL COMMENT '设备序列号',
  `at` bigint NOT NULL COMMENT '数据的UNIX时间戳',
  `src` varchar(8) NOT NULL COMMENT '数据来源（ap或mcu）',
  `prop` varchar(255) NOT NULL COMMENT '属性名',
  `val_s` varchar(255) NOT NULL COMMENT '属性值（字符串）',
  `val_n` decimal(18, 0) NOT NULL COMMENT '属性值（数字）',
  `scale` tinyint NOT NULL COMMENT '数字倍率，表示小数点左移位数（-1表示数据为字符串）',
  `level` char(1) NOT NULL COMMENT '数据级别：S、A、B、C、D、E、F',
  `session` varchar(64) NOT NULL COMMENT '数据分组标识',
  `created` datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  `updated` datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3) ON UPDATE CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`id`),
  INDEX `session` (`session`(16)),
  INDEX `sn_upd` (`sn`, `updated`),
  INDEX `updated` (`updated`),
  UNIQUE KEY `rec` (`prop`, `sn`, `session`, `src`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci COMMENT='遥测数据记录'
